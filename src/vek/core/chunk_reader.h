// Decoders of a run of vorb chunks (no footer): the uncompressed bytes and the chunk end
// offsets, [0, end of chunk 0, end of chunk 1, ...] in the uncompressed bytes.
//
// Decoding stops at the first bad chunk. Every allocation is bounded by the header limits
// (at most 262,144 compressed and 131,072 uncompressed bytes per chunk) or by bytes that have
// actually arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vek/core/chunk_format.h"
#include "vek/core/core_error.h"
#include "vek/core/io.h"

namespace vek::core {

struct DecodedChunks {
  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> chunk_offsets;  // starts with 0; one more entry per chunk
};

// Decodes chunks until the reader ends exactly at a chunk boundary. A reader that ends inside
// a header fails with "failed to fill whole buffer"; the footer marker with ChunkHeaderParse.
// Both decoders refuse a run whose running total would pass 2^32 - 1 (the offsets are 32-bit).
CoreResult<DecodedChunks> deserialize_chunks(ByteReader& reader);

// Decodes one chunk whose header has been read and checked, reading its payload from `reader`
// and appending the decoded bytes to out; the decoded length must match the header's.
CoreResult<std::size_t> deserialize_chunk_with_header(const VorbChunkHeader& header,
                                                      ByteReader& reader,
                                                      std::vector<std::uint8_t>& out);

// A source of byte blocks, such as a response body arriving piece by piece. next() blocks until
// a block is there; nothing means the end of the stream. Blocks may have any size, including 0.
class ByteBlockStream {
 public:
  virtual ~ByteBlockStream() = default;
  virtual IoResult<std::optional<std::vector<std::uint8_t>>> next() = 0;
};

struct StreamedChunks {
  std::uint64_t bytes_consumed = 0;          // headers plus payloads
  std::vector<std::uint32_t> chunk_offsets;  // starts with 0
};

// The streaming decoder: reads one chunk at a time from the stream and writes its decoded bytes
// to the writer, holding at most one chunk's compressed bytes. A stream that ends before a
// header's first byte ends the decode successfully; one that ends inside a header or payload
// fails with an unexpected-end-of-file I/O error. On a failure the writer keeps what was
// written before it.
CoreResult<StreamedChunks> deserialize_chunks_to_writer_from_stream(ByteBlockStream& stream,
                                                                    ByteWriter& writer);
// The same decoder over a reader: one chunk's compressed bytes at a time.
CoreResult<StreamedChunks> deserialize_chunks_to_writer(ByteReader& reader, ByteWriter& writer);

// The refusal of a chunk run whose decoded bytes pass what 32-bit chunk offsets address.
inline constexpr const char* kChunkOffsetsOverflow =
    "chunk offsets overflow: decoded chunks pass 4 GiB";

// Joins a decoded segment to an accumulation so that the result equals decoding both in one
// run: the segment's offsets (less its leading 0) are shifted by the accumulated length. A join
// whose bytes or shifted offsets would pass 2^32 - 1 is refused (MalformedData) and leaves the
// accumulation unchanged.
CoreResult<void> append_chunk_segment(std::vector<std::uint8_t>& data,
                                      std::vector<std::uint32_t>& offsets,
                                      std::span<const std::uint8_t> segment_data,
                                      std::span<const std::uint32_t> segment_offsets);

}  // namespace vek::core
