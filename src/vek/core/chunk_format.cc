/*
 * Packs chunk headers into a 64-bit word and checks words read back, and holds the size rules for
 * chunks. The byte overload of the parser only loads the word and hands it to the word overload,
 * so both apply the same checks.
 */
#include "vek/core/chunk_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vek/core/serialization_utils.h"

namespace vek::core {

std::string_view compression_scheme_name(CompressionScheme s) {
  switch (s) {
    case CompressionScheme::kNone:
      return "None";
    case CompressionScheme::kLZ4:
      return "LZ4";
    case CompressionScheme::kByteGrouping4LZ4:
      return "ByteGrouping4LZ4";
    case CompressionScheme::kAuto:
      // Auto shares the final return with values outside the enum.
      break;
  }
  return "Auto";
}

CoreResult<CompressionScheme> compression_scheme_from_u8(std::uint8_t v) {
  switch (v) {
    // A new scheme must be listed here too, or headers that carry it are refused.
    case 0:
    case 1:
    case 2:
    case 99:
      return static_cast<CompressionScheme>(v);
    default:
      return common::err(
          CoreError::malformed(fmt::format("cannot convert value {} to CompressionScheme", v)));
  }
}

// The masks keep an oversized length from spilling into the next field. LZ4 with lengths 100 and
// 300 is stored as the bytes 00 64 00 00 01 2c 01 00.
VorbChunkHeader::VorbChunkHeader(CompressionScheme scheme, std::uint32_t compressed_length,
                                 std::uint32_t uncompressed_length)
    : word_(std::uint64_t{kCurrentChunkHeaderVersion} |
            (std::uint64_t{compressed_length & 0xFFFFFF} << 8) |
            (std::uint64_t{static_cast<std::uint8_t>(scheme)} << 32) |
            (std::uint64_t{uncompressed_length & 0xFFFFFF} << 40)) {}

void VorbChunkHeader::to_bytes(std::uint8_t out[kChunkHeaderSize]) const { store_u64(out, word_); }

CoreResult<VorbChunkHeader> parse_chunk_header(std::uint64_t word) {
  std::uint8_t bytes[kChunkHeaderSize];
  store_u64(bytes, word);
  // Tested first so that callers can tell the footer from a damaged header: its fifth byte, "L"
  // (76), would otherwise fail as an unknown scheme. Only seven bytes are compared; the eighth may
  // hold any value.
  if (std::memcmp(bytes, kVorbFooterIdent.data(), kVorbFooterIdent.size()) == 0) {
    return common::err(CoreError(CoreError::ChunkHeaderParse{}));
  }
  auto header = VorbChunkHeader::from_u64(word);
  if (auto s = header.get_compression_scheme(); !s.ok()) return common::err(std::move(s).error());
  if (header.version() != kCurrentChunkHeaderVersion) {
    return common::err(CoreError::malformed(
        fmt::format("chunk header version too high at {}, current version is {}", header.version(),
                    kCurrentChunkHeaderVersion)));
  }
  // The 24-bit field can hold up to 16,777,215, so the limit of 262,144 has to be enforced here,
  // before a reader sizes a buffer by it.
  if (header.get_compressed_length() > kMaxCompressedChunkSize) {
    return common::err(CoreError::malformed(
        fmt::format("chunk header compressed length too large at {}, maximum: {}",
                    header.get_compressed_length(), kMaxCompressedChunkSize)));
  }
  if (header.get_uncompressed_length() > MAX_CHUNK_SIZE) {
    return common::err(CoreError::malformed(
        fmt::format("chunk header uncompressed length too large at {}, maximum: {}",
                    header.get_uncompressed_length(), MAX_CHUNK_SIZE)));
  }
  return header;
}

CoreResult<VorbChunkHeader> parse_chunk_header(const std::uint8_t bytes[kChunkHeaderSize]) {
  return parse_chunk_header(load_u64(bytes));
}

bool is_stable_chunk_size(std::uint64_t n) {
  // The minimum is 65,536 / 8 = 8,192, which gives the bounds 2 x 8,192 and 131,072 - 8,192.
  const std::uint64_t min = TARGET_CHUNK_SIZE / MINIMUM_CHUNK_DIVISOR;
  return 2 * min <= n && n < MAXIMUM_CHUNK_MULTIPLIER * TARGET_CHUNK_SIZE - min;
}

std::uint64_t prealloc_num_chunks(std::uint64_t n) {
  // Multiplying before dividing matters in integers: 1,024 * 9 / 8 is 1,152, while 9 / 8 alone
  // would be 1. A count of 5 stays 5 and 1,000,000 becomes 1,152, so the result is a reserve hint
  // and not the real count.
  return std::min<std::uint64_t>(n, (VORB_BLOCK_SIZE / TARGET_CHUNK_SIZE) * 9 / 8);
}

}  // namespace vek::core
