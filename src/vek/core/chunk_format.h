// Vorb chunk format.
//
// A vorb is a run of chunks followed by a footer (vorb_format.h). A chunk is an 8-byte header
// and then its compressed bytes. The header, little-endian, is one 64-bit word:
//   bits 0-7 version (0), bits 8-31 compressed length, bits 32-39 compression scheme,
//   bits 40-63 uncompressed length.
// The footer that follows the last chunk begins with the 7 bytes "VEKBLOB"; a header position
// holding them is the end of the chunks.
#pragma once

#include <cstdint>
#include <string_view>

#include "vek/core/core_error.h"

namespace vek::core {

enum class CompressionScheme : std::uint8_t {
  kNone = 0,
  kLZ4 = 1,
  kByteGrouping4LZ4 = 2,
  kAuto = 99,  // a policy value: valid in a header, never decodable
};

std::string_view compression_scheme_name(CompressionScheme s);
// "cannot convert value {} to CompressionScheme" for any byte but 0, 1, 2, 99.
CoreResult<CompressionScheme> compression_scheme_from_u8(std::uint8_t v);

inline constexpr std::uint8_t kCurrentChunkHeaderVersion = 0;
inline constexpr std::size_t kChunkHeaderSize = 8;
inline constexpr std::string_view kVorbFooterIdent = "VEKBLOB";

inline constexpr std::uint64_t TARGET_CHUNK_SIZE = 65536;
inline constexpr std::uint64_t MINIMUM_CHUNK_DIVISOR = 8;
inline constexpr std::uint64_t MAXIMUM_CHUNK_MULTIPLIER = 2;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = TARGET_CHUNK_SIZE * MAXIMUM_CHUNK_MULTIPLIER;
inline constexpr std::uint64_t VORB_BLOCK_SIZE = 64ull << 20;
// Compressed payloads may be up to twice the largest chunk.
inline constexpr std::uint64_t kMaxCompressedChunkSize = 2 * MAX_CHUNK_SIZE;

class VorbChunkHeader {
 public:
  // Version 0; each length keeps its low 24 bits.
  VorbChunkHeader(CompressionScheme scheme, std::uint32_t compressed_length,
                  std::uint32_t uncompressed_length);
  static VorbChunkHeader from_u64(std::uint64_t word) { return VorbChunkHeader(word); }

  std::uint64_t as_u64() const { return word_; }
  void to_bytes(std::uint8_t out[kChunkHeaderSize]) const;

  std::uint8_t version() const { return static_cast<std::uint8_t>(word_); }
  std::uint32_t get_compressed_length() const {
    return static_cast<std::uint32_t>((word_ >> 8) & 0xFFFFFF);
  }
  std::uint8_t scheme_byte() const { return static_cast<std::uint8_t>(word_ >> 32); }
  CoreResult<CompressionScheme> get_compression_scheme() const {
    return compression_scheme_from_u8(scheme_byte());
  }
  std::uint32_t get_uncompressed_length() const { return static_cast<std::uint32_t>(word_ >> 40); }

  bool operator==(const VorbChunkHeader&) const = default;

 private:
  explicit VorbChunkHeader(std::uint64_t word) : word_(word) {}
  std::uint64_t word_;
};

// Checks, in order: the footer marker (ChunkHeaderParse), the scheme byte, the version, the
// compressed length (at most 2 x MAX_CHUNK_SIZE), the uncompressed length (at most
// MAX_CHUNK_SIZE); failures are MalformedData with their texts.
CoreResult<VorbChunkHeader> parse_chunk_header(std::uint64_t word);
CoreResult<VorbChunkHeader> parse_chunk_header(const std::uint8_t bytes[kChunkHeaderSize]);

// 16,384 <= n < 122,880.
bool is_stable_chunk_size(std::uint64_t n);

// A chunk count read from untrusted data, capped to what is safe to reserve in advance (1,152).
std::uint64_t prealloc_num_chunks(std::uint64_t n);

}  // namespace vek::core
