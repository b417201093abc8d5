#include "vek/core/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "vek/core/byte_grouping.h"
#include "vek/core/compression.h"
#include "vek/core/serialization_utils.h"

namespace vek::core {

namespace {

CoreError length_mismatch() {
  return CoreError::malformed(
      "chunk is corrupted, uncompressed bytes len doesn't agree with chunk header");
}

// The running total of a chunk run grown by one chunk. Chunk offsets are 32-bit: a run that
// decodes past 4 GiB cannot be described by them and is refused rather than wrapped.
CoreResult<void> add_to_total(std::uint32_t& total, std::uint32_t chunk_length) {
  if (chunk_length > std::numeric_limits<std::uint32_t>::max() - total) {
    return common::err(CoreError::malformed(kChunkOffsetsOverflow));
  }
  total += chunk_length;
  return {};
}

// An adapter that reads exact byte counts from a block stream.
class BlockStreamReader final : public ByteReader {
 public:
  explicit BlockStreamReader(ByteBlockStream& stream) : stream_(stream) {}

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return std::size_t{0};
    while (pos_ == block_.size()) {
      if (ended_) return std::size_t{0};
      auto next = stream_.next();
      if (!next.ok()) return common::err(std::move(next).error());
      if (!next->has_value()) {
        ended_ = true;
        return std::size_t{0};
      }
      block_ = std::move(**next);
      pos_ = 0;
    }
    std::size_t n = std::min(out.size(), block_.size() - pos_);
    std::memcpy(out.data(), block_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  ByteBlockStream& stream_;
  std::vector<std::uint8_t> block_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// Reads a header: nothing at a clean end, an error at a partial one.
CoreResult<std::optional<VorbChunkHeader>> read_header(ByteReader& reader) {
  std::uint8_t bytes[kChunkHeaderSize];
  auto n = read_up_to(reader, bytes);
  if (!n.ok()) return common::err(CoreError(std::move(n).error()));
  if (*n == 0) return std::optional<VorbChunkHeader>();
  if (*n < kChunkHeaderSize) return common::err(CoreError(IoError::unexpected_eof()));
  auto header = parse_chunk_header(bytes);
  if (!header.ok()) return common::err(std::move(header).error());
  return std::optional<VorbChunkHeader>(*header);
}

// Buffers one decoder reuses from chunk to chunk.
struct Scratch {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> grouped;
};

// Decodes a whole payload, appending exactly the header's uncompressed length to out.
CoreResult<void> decode_payload(const VorbChunkHeader& header, CompressionScheme scheme,
                                std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& out, Scratch& scratch) {
  const std::size_t expected = header.get_uncompressed_length();
  switch (scheme) {
    case CompressionScheme::kNone:
      if (payload.size() != expected) return common::err(length_mismatch());
      out.insert(out.end(), payload.begin(), payload.end());
      return {};
    case CompressionScheme::kLZ4:
      // Decoded into a buffer of its own first: decoding straight into the end of a large,
      // growing output is several times slower.
      scratch.grouped.clear();
      if (auto r = lz4_decompress_into(payload, scratch.grouped, expected); !r.ok()) {
        return common::err(CoreError(std::move(r).error()));
      }
      if (scratch.grouped.size() != expected) return common::err(length_mismatch());
      out.insert(out.end(), scratch.grouped.begin(), scratch.grouped.end());
      return {};
    case CompressionScheme::kByteGrouping4LZ4:
      scratch.grouped.clear();
      if (auto r = lz4_decompress_into(payload, scratch.grouped, expected); !r.ok()) {
        return common::err(CoreError(std::move(r).error()));
      }
      if (scratch.grouped.size() != expected) return common::err(length_mismatch());
      bg4_regroup_into(scratch.grouped, out);
      return {};
    case CompressionScheme::kAuto:
      break;
  }
  return common::err(CoreError::malformed("Cannot decompress with Auto scheme"));
}

// Reads the payload whole; a payload cut short is refused even when what arrived happens to
// decode to the promised length: the chunk is truncated. The buffer is bounded by the header
// check (at most 262,144 bytes).
CoreResult<void> read_payload(const VorbChunkHeader& header, ByteReader& reader,
                              std::vector<std::uint8_t>& payload) {
  payload.resize(header.get_compressed_length());
  auto n = read_up_to(reader, payload);
  if (!n.ok()) return common::err(CoreError(std::move(n).error()));
  if (*n < payload.size()) return common::err(CoreError(IoError::unexpected_eof()));
  return {};
}

CoreResult<std::size_t> decode_chunk(const VorbChunkHeader& header, ByteReader& reader,
                                     std::vector<std::uint8_t>& out, Scratch& scratch) {
  auto scheme = header.get_compression_scheme();
  if (!scheme.ok()) return common::err(std::move(scheme).error());
  if (auto r = read_payload(header, reader, scratch.payload); !r.ok()) {
    return common::err(std::move(r).error());
  }
  if (auto r = decode_payload(header, *scheme, scratch.payload, out, scratch); !r.ok()) {
    return common::err(std::move(r).error());
  }
  return std::size_t{header.get_uncompressed_length()};
}

}  // namespace

CoreResult<std::size_t> deserialize_chunk_with_header(const VorbChunkHeader& header,
                                                      ByteReader& reader,
                                                      std::vector<std::uint8_t>& out) {
  Scratch scratch;
  return decode_chunk(header, reader, out, scratch);
}

CoreResult<DecodedChunks> deserialize_chunks(ByteReader& reader) {
  DecodedChunks result;
  result.chunk_offsets.push_back(0);
  std::uint32_t total = 0;
  Scratch scratch;
  while (true) {
    auto header = read_header(reader);
    if (!header.ok()) return common::err(std::move(header).error());
    if (!header->has_value()) return result;
    if (auto t = add_to_total(total, (*header)->get_uncompressed_length()); !t.ok()) {
      return common::err(std::move(t).error());
    }
    auto n = decode_chunk(**header, reader, result.data, scratch);
    if (!n.ok()) return common::err(std::move(n).error());
    result.chunk_offsets.push_back(total);
  }
}

CoreResult<StreamedChunks> deserialize_chunks_to_writer_from_stream(ByteBlockStream& stream,
                                                                    ByteWriter& writer) {
  BlockStreamReader reader(stream);
  return deserialize_chunks_to_writer(reader, writer);
}

CoreResult<StreamedChunks> deserialize_chunks_to_writer(ByteReader& reader, ByteWriter& writer) {
  StreamedChunks result;
  result.chunk_offsets.push_back(0);
  std::uint32_t total = 0;
  Scratch scratch;
  std::vector<std::uint8_t> decoded;
  while (true) {
    auto header = read_header(reader);
    if (!header.ok()) return common::err(std::move(header).error());
    if (!header->has_value()) return result;
    const VorbChunkHeader& h = **header;
    if (auto t = add_to_total(total, h.get_uncompressed_length()); !t.ok()) {
      return common::err(std::move(t).error());
    }
    auto scheme = h.get_compression_scheme();
    if (!scheme.ok()) return common::err(std::move(scheme).error());
    if (auto r = read_payload(h, reader, scratch.payload); !r.ok()) {
      return common::err(std::move(r).error());
    }
    decoded.clear();
    if (auto r = decode_payload(h, *scheme, scratch.payload, decoded, scratch); !r.ok()) {
      return common::err(std::move(r).error());
    }
    if (auto r = writer.write_all(decoded); !r.ok()) {
      return common::err(CoreError(std::move(r).error()));
    }
    result.bytes_consumed += kChunkHeaderSize + h.get_compressed_length();
    result.chunk_offsets.push_back(total);
  }
}

CoreResult<void> append_chunk_segment(std::vector<std::uint8_t>& data,
                                      std::vector<std::uint32_t>& offsets,
                                      std::span<const std::uint8_t> segment_data,
                                      std::span<const std::uint32_t> segment_offsets) {
  // Checked before anything is appended: past 4 GiB the shifted offsets would wrap and name
  // the wrong bytes.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t base = data.size();
  if (base > kMax || segment_data.size() > kMax - base) {
    return common::err(CoreError::malformed(kChunkOffsetsOverflow));
  }
  for (const std::uint32_t offset : segment_offsets) {
    if (offset > kMax - base) return common::err(CoreError::malformed(kChunkOffsetsOverflow));
  }
  if (offsets.empty()) {
    offsets.insert(offsets.end(), segment_offsets.begin(), segment_offsets.end());
  } else {
    for (std::size_t i = 1; i < segment_offsets.size(); ++i) {
      offsets.push_back(segment_offsets[i] + static_cast<std::uint32_t>(base));
    }
  }
  data.insert(data.end(), segment_data.begin(), segment_data.end());
  return {};
}

}  // namespace vek::core
