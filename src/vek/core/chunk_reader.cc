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

  // Bytes that lie whole in the current block.
  std::optional<std::span<const std::uint8_t>> read_view(std::size_t n) override {
    if (n > block_.size() - pos_) return std::nullopt;
    std::span<const std::uint8_t> view(block_.data() + pos_, n);
    pos_ += n;
    return view;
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

// A buffer one decoder reuses from chunk to chunk. It only grows, so that a chunk shorter than
// an earlier one costs no zero-filling; its size is bounded by the header limits.
class ScratchBytes {
 public:
  std::span<std::uint8_t> first(std::size_t n) {
    if (bytes_.size() < n) bytes_.resize(n);
    return std::span<std::uint8_t>(bytes_.data(), n);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct Scratch {
  ScratchBytes payload;  // a payload that the reader cannot show in place
  ScratchBytes grouped;  // LZ4 output of a byte-grouped payload
  ScratchBytes decoded;  // a chunk's bytes for a writer that offers no room
};

// Decodes a whole payload into `out`, which holds exactly the header's uncompressed length.
CoreResult<void> decode_payload(CompressionScheme scheme, std::span<const std::uint8_t> payload,
                                std::span<std::uint8_t> out, Scratch& scratch) {
  switch (scheme) {
    case CompressionScheme::kNone:
      if (payload.size() != out.size()) return common::err(length_mismatch());
      if (!out.empty()) std::memcpy(out.data(), payload.data(), out.size());
      return {};
    case CompressionScheme::kLZ4:
    case CompressionScheme::kByteGrouping4LZ4: {
      const bool grouped = scheme == CompressionScheme::kByteGrouping4LZ4;
      std::span<std::uint8_t> lz4_out = grouped ? scratch.grouped.first(out.size()) : out;
      auto n = lz4_decompress_into(payload, lz4_out);
      if (!n.ok()) return common::err(CoreError(std::move(n).error()));
      if (*n != out.size()) return common::err(length_mismatch());
      if (grouped) bg4_regroup_into(lz4_out, out);
      return {};
    }
    case CompressionScheme::kAuto:
      break;
  }
  return common::err(CoreError::malformed("Cannot decompress with Auto scheme"));
}

// Reads the payload whole: in place when the reader can show it, else into scratch. A payload
// cut short is refused even when what arrived happens to decode to the promised length: the
// chunk is truncated. The scratch is bounded by the header check (at most 262,144 bytes).
CoreResult<std::span<const std::uint8_t>> read_payload(const VorbChunkHeader& header,
                                                       ByteReader& reader, Scratch& scratch) {
  const std::size_t length = header.get_compressed_length();
  if (auto view = reader.read_view(length)) return *view;
  std::span<std::uint8_t> payload = scratch.payload.first(length);
  auto n = read_up_to(reader, payload);
  if (!n.ok()) return common::err(CoreError(std::move(n).error()));
  if (*n < payload.size()) return common::err(CoreError(IoError::unexpected_eof()));
  return std::span<const std::uint8_t>(payload);
}

// The decoded bytes of a whole payload: the payload itself when it is stored as it is, else
// decoded into scratch.
CoreResult<std::span<const std::uint8_t>> decoded_bytes(CompressionScheme scheme,
                                                        std::span<const std::uint8_t> payload,
                                                        std::size_t length, Scratch& scratch) {
  if (scheme == CompressionScheme::kNone && payload.size() == length) return payload;
  std::span<std::uint8_t> out = scratch.decoded.first(length);
  if (auto r = decode_payload(scheme, payload, out, scratch); !r.ok()) {
    return common::err(std::move(r).error());
  }
  return std::span<const std::uint8_t>(out);
}

// Decodes one chunk whose header has been read and appends its bytes to out; out keeps its
// bytes on a failure.
CoreResult<std::size_t> decode_chunk(const VorbChunkHeader& header, ByteReader& reader,
                                     std::vector<std::uint8_t>& out, Scratch& scratch) {
  auto scheme = header.get_compression_scheme();
  if (!scheme.ok()) return common::err(std::move(scheme).error());
  auto payload = read_payload(header, reader, scratch);
  if (!payload.ok()) return common::err(std::move(payload).error());
  const std::size_t length = header.get_uncompressed_length();
  if (*scheme == CompressionScheme::kByteGrouping4LZ4) {
    // Regrouped straight onto the end of out.
    const std::size_t at = out.size();
    out.resize(at + length);
    auto r = decode_payload(*scheme, *payload, std::span<std::uint8_t>(out).subspan(at), scratch);
    if (!r.ok()) {
      out.resize(at);
      return common::err(std::move(r).error());
    }
    return length;
  }
  // LZ4 output goes through scratch and is copied once: growing out first would zero-fill it,
  // which costs as much as the copy.
  auto decoded = decoded_bytes(*scheme, *payload, length, scratch);
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  out.insert(out.end(), decoded->begin(), decoded->end());
  return length;
}

// Decodes one chunk whose header has been read to the writer: straight into the room the
// writer offers when it does, else through scratch and write_all. Nothing is committed or
// written unless the whole chunk decodes.
CoreResult<void> decode_chunk_to_writer(const VorbChunkHeader& header, ByteReader& reader,
                                        ByteWriter& writer, Scratch& scratch) {
  auto scheme = header.get_compression_scheme();
  if (!scheme.ok()) return common::err(std::move(scheme).error());
  auto payload = read_payload(header, reader, scratch);
  if (!payload.ok()) return common::err(std::move(payload).error());
  const std::size_t length = header.get_uncompressed_length();
  std::span<std::uint8_t> room = length > 0 ? writer.room(length) : std::span<std::uint8_t>();
  if (room.size() == length && length > 0) {
    if (auto r = decode_payload(*scheme, *payload, room, scratch); !r.ok()) {
      return common::err(std::move(r).error());
    }
    writer.commit(length);
    return {};
  }
  auto decoded = decoded_bytes(*scheme, *payload, length, scratch);
  if (!decoded.ok()) return common::err(std::move(decoded).error());
  if (auto r = writer.write_all(*decoded); !r.ok()) {
    return common::err(CoreError(std::move(r).error()));
  }
  return {};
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
  while (true) {
    auto header = read_header(reader);
    if (!header.ok()) return common::err(std::move(header).error());
    if (!header->has_value()) return result;
    const VorbChunkHeader& h = **header;
    if (auto t = add_to_total(total, h.get_uncompressed_length()); !t.ok()) {
      return common::err(std::move(t).error());
    }
    if (auto r = decode_chunk_to_writer(h, reader, writer, scratch); !r.ok()) {
      return common::err(std::move(r).error());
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
