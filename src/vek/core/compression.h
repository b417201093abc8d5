// Decoding and encoding of chunk payloads per compression scheme.
//
// LZ4 payloads are in the LZ4 frame format (one frame or several back to back); a frame the
// decoder cannot read is an I/O error (CoreError::Io). Decoders stop once their output passes
// `limit` bytes: the caller that knows the expected length passes it, so that a hostile frame
// cannot expand beyond what the header allows (the result then has more bytes than expected,
// which the caller refuses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vek/core/chunk_format.h"
#include "vek/core/core_error.h"
#include "vek/core/io.h"

namespace vek::core {

inline constexpr std::size_t kNoOutputLimit = std::numeric_limits<std::size_t>::max();

// Appends the decoded frames to out.
IoResult<void> lz4_decompress_into(std::span<const std::uint8_t> payload,
                                   std::vector<std::uint8_t>& out,
                                   std::size_t limit = kNoOutputLimit);
// Decodes the frames into out, whose size is the limit; returns the count decoded, which is
// out.size() + 1 when the frames hold more than out takes (that byte and the rest are dropped).
// The errors are those of the appending form with the same limit.
IoResult<std::size_t> lz4_decompress_into(std::span<const std::uint8_t> payload,
                                          std::span<std::uint8_t> out);
CoreResult<std::vector<std::uint8_t>> lz4_decompress_from_slice(
    std::span<const std::uint8_t> payload, std::size_t limit = kNoOutputLimit);
CoreResult<std::vector<std::uint8_t>> bg4_lz4_decompress_from_slice(
    std::span<const std::uint8_t> payload, std::size_t limit = kNoOutputLimit);

// None gives the payload itself (no copy); LZ4 and ByteGrouping4LZ4 decode into `scratch` and
// give a view of it; Auto fails with "Cannot decompress with Auto scheme". The view is valid
// while payload and scratch are.
CoreResult<std::span<const std::uint8_t>> decompress_from_slice(
    CompressionScheme scheme, std::span<const std::uint8_t> payload,
    std::vector<std::uint8_t>& scratch, std::size_t limit = kNoOutputLimit);

// Reads `limited` to its end and appends the decoded bytes to out; returns the count appended.
CoreResult<std::size_t> decompress_from_reader(CompressionScheme scheme, ByteReader& limited,
                                               std::vector<std::uint8_t>& out,
                                               std::size_t limit = kNoOutputLimit);

// Encodes data with the scheme (Auto: LZ4 when it is smaller, else None) and appends one chunk,
// header and payload, to out. Data longer than MAX_CHUNK_SIZE is refused with InvalidArguments.
CoreResult<VorbChunkHeader> write_chunk(CompressionScheme scheme,
                                        std::span<const std::uint8_t> data,
                                        std::vector<std::uint8_t>& out);

}  // namespace vek::core
