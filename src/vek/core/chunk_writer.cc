/*
 * Builds one chunk at the end of the caller's buffer. Space for the header is reserved first, the
 * payload is encoded behind it, and the header is filled in last, once the final scheme and
 * payload length are known. If encoding fails, the LZ4 helper undoes its own growth and
 * write_chunk removes the header space, so the buffer ends as it began.
 */
#include <lz4frame.h>

#include "vek/core/byte_grouping.h"
#include "vek/core/compression.h"

namespace vek::core {

namespace {

// Appends one LZ4 frame of data to out; false if the encoder fails.
bool lz4_compress_frame(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  // LZ4F takes a content size of 0 as unknown, so a frame of empty data does not state its length.
  prefs.frameInfo.contentSize = data.size();
  // The bound covers the worst case, so incompressible data still fits; the unused tail is cut off
  // after encoding.
  std::size_t bound = LZ4F_compressFrameBound(data.size(), &prefs);
  std::size_t at = out.size();
  out.resize(at + bound);
  std::size_t n = LZ4F_compressFrame(out.data() + at, bound, data.data(), data.size(), &prefs);
  if (LZ4F_isError(n)) {
    out.resize(at);
    return false;
  }
  out.resize(at + n);
  return true;
}

}  // namespace

CoreResult<VorbChunkHeader> write_chunk(CompressionScheme scheme,
                                        std::span<const std::uint8_t> data,
                                        std::vector<std::uint8_t>& out) {
  if (data.size() > MAX_CHUNK_SIZE) return common::err(CoreError(CoreError::InvalidArguments{}));
  const std::size_t header_at = out.size();
  out.resize(header_at + kChunkHeaderSize);
  const std::size_t payload_at = out.size();
  bool encoded = true;
  switch (scheme) {
    case CompressionScheme::kNone:
      out.insert(out.end(), data.begin(), data.end());
      break;
    case CompressionScheme::kLZ4:
      encoded = lz4_compress_frame(data, out);
      break;
    case CompressionScheme::kByteGrouping4LZ4: {
      std::vector<std::uint8_t> grouped;
      grouped.reserve(data.size());
      bg4_split(data, grouped);
      encoded = lz4_compress_frame(grouped, out);
      break;
    }
    case CompressionScheme::kAuto:
      encoded = lz4_compress_frame(data, out);
      scheme = CompressionScheme::kLZ4;
      // A tie goes to None: 1000 bytes that encode to 1000 are stored raw, while 999 stays LZ4.
      if (encoded && out.size() - payload_at >= data.size()) {
        out.resize(payload_at);
        out.insert(out.end(), data.begin(), data.end());
        scheme = CompressionScheme::kNone;
      }
      break;
  }
  if (!encoded) {
    out.resize(header_at);
    return common::err(CoreError::InternalError{"LZ4 frame encoding failed"});
  }
  VorbChunkHeader header(scheme, static_cast<std::uint32_t>(out.size() - payload_at),
                         static_cast<std::uint32_t>(data.size()));
  // The address is taken only now, because growing out may have moved its storage.
  header.to_bytes(out.data() + header_at);
  return header;
}

}  // namespace vek::core
