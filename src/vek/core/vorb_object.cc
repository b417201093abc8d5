/*
 * Checks footer info, answers range and length queries from its cumulative offsets, and rebuilds a
 * footer from a run of chunks. The queries validate the info first, which lets them index the
 * lists and subtract neighbouring offsets without wrapping below zero. The rebuild makes one pass
 * that verifies, records and copies each chunk, then derives the hash, count and section offsets
 * from the recorded lists before serializing.
 */
#include "vek/core/aggregated_hashes.h"
#include "vek/core/chunk_format.h"
#include "vek/core/compression.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/vorb_format.h"

namespace vek::core {

namespace {

CoreError invalid_arguments() { return CoreError(CoreError::InvalidArguments{}); }

}  // namespace

CoreResult<void> VorbObject::validate_vorb_object_info(const VorbObjectInfoV1& info) {
  if (info.num_chunks == 0) {
    return common::err(CoreError::malformed("Invalid VorbObjectInfo, no chunks in VorbObject."));
  }
  // Must come before the offset loops and the queries, which index these lists by chunk number.
  // Unpacked offsets are required only when boundary_version is 1; otherwise that list may be
  // empty, so its readers check its size again.
  if (info.num_chunks != info.chunk_boundary_offsets.size() ||
      info.num_chunks != info.chunk_hashes.size() ||
      (info.boundary_version == 1 && info.num_chunks != info.unpacked_chunk_offsets.size())) {
    return common::err(CoreError::malformed(
        "Invalid VorbObjectInfo, num chunks not matching boundaries or hashes."));
  }
  if (info.vorb_hash.is_zero()) {
    return common::err(CoreError::malformed("Invalid VorbObjectInfo, Missing vorb_hash."));
  }
  // Every chunk takes at least its header, so its end lies past the previous one; decoded
  // lengths never go back. Offsets out of order would give ranges that run backwards.
  for (std::size_t i = 0; i < info.chunk_boundary_offsets.size(); ++i) {
    // Chunk 0 is compared with 0, so a first end offset of 0 is refused too.
    const std::uint32_t before = i == 0 ? 0 : info.chunk_boundary_offsets[i - 1];
    if (info.chunk_boundary_offsets[i] <= before) {
      return common::err(
          CoreError::malformed("Invalid VorbObjectInfo, chunk boundary offsets not increasing."));
    }
  }
  // Equal neighbours pass here, unlike above: a chunk may decode to zero bytes.
  for (std::size_t i = 1; i < info.unpacked_chunk_offsets.size(); ++i) {
    if (info.unpacked_chunk_offsets[i] < info.unpacked_chunk_offsets[i - 1]) {
      return common::err(
          CoreError::malformed("Invalid VorbObjectInfo, unpacked chunk offsets decreasing."));
    }
  }
  return {};
}

CoreResult<std::pair<std::uint32_t, std::uint32_t>> VorbObject::get_byte_offset(
    std::uint32_t first, std::uint32_t end) const {
  if (auto v = validate_vorb_object_info(info); !v.ok()) return common::err(std::move(v).error());
  // An empty range is refused, which also keeps end - 1 below from wrapping at 0.
  if (!(first < end && end <= info.num_chunks)) return common::err(invalid_arguments());
  // Offsets are chunk ends, so a chunk starts where the previous one ends. With ends {100, 250,
  // 400}, chunks [1, 3) give the range [100, 400).
  std::uint32_t start = first == 0 ? 0 : info.chunk_boundary_offsets[first - 1];
  return std::pair(start, info.chunk_boundary_offsets[end - 1]);
}

CoreResult<std::uint32_t> VorbObject::uncompressed_chunk_length(std::uint32_t i) const {
  if (auto v = validate_vorb_object_info(info); !v.ok()) return common::err(std::move(v).error());
  // Bounded by the list itself rather than num_chunks, since validation lets the list be missing
  // when boundary_version is not 1.
  if (i >= info.unpacked_chunk_offsets.size()) return common::err(invalid_arguments());
  std::uint32_t prev = i == 0 ? 0 : info.unpacked_chunk_offsets[i - 1];
  return info.unpacked_chunk_offsets[i] - prev;
}

CoreResult<std::vector<std::pair<DataHash, std::uint32_t>>> VorbObject::chunk_hash_sizes(
    std::uint32_t first, std::uint32_t end) const {
  if (auto v = validate_vorb_object_info(info); !v.ok()) return common::err(std::move(v).error());
  if (!(first <= end && end <= info.num_chunks)) return common::err(invalid_arguments());
  // An empty range needs no offsets and yields an empty list; any other range needs unpacked
  // offsets up to its end.
  if (first < end && end > info.unpacked_chunk_offsets.size()) {
    return common::err(invalid_arguments());
  }
  // Validated once above: the lengths come straight from the offsets.
  std::vector<std::pair<DataHash, std::uint32_t>> out;
  out.reserve(end - first);
  for (std::uint32_t i = first; i < end; ++i) {
    const std::uint32_t prev = i == 0 ? 0 : info.unpacked_chunk_offsets[i - 1];
    out.emplace_back(info.chunk_hashes[i], info.unpacked_chunk_offsets[i] - prev);
  }
  return out;
}

// Chunks are appended to `out` as they pass their checks, ahead of any footer. `input` must not
// view the storage of `out`, because the inserts can reallocate it while `payload` still points
// into `input`.
CoreResult<VorbObject> reconstruct_vorb_with_footer(std::vector<std::uint8_t>& out,
                                                    std::span<const std::uint8_t> input) {
  VorbObjectInfoV1 info;
  std::vector<MerkleNode> entries;
  std::vector<std::uint8_t> scratch;
  std::size_t pos = 0;
  while (pos < input.size()) {
    if (input.size() - pos < kChunkHeaderSize) {
      return common::err(CoreError(IoError::unexpected_eof()));
    }
    auto header = parse_chunk_header(input.data() + pos);
    if (!header.ok()) {
      // A header that does not parse as a chunk header is taken as the start of the old footer and
      // ends the walk normally; other header errors fail the call.
      if (header.error().is<CoreError::ChunkHeaderParse>()) break;
      return common::err(std::move(header).error());
    }
    const std::size_t clen = header->get_compressed_length();
    // Written as a subtraction so that pos + clen cannot overflow; the check at the top of the
    // loop already ensured that a whole header is left.
    if (input.size() - pos - kChunkHeaderSize < clen) {
      return common::err(CoreError::malformed("Failed to read chunk data: " +
                                              IoError::unexpected_eof().to_string()));
    }
    auto payload = input.subspan(pos + kChunkHeaderSize, clen);
    auto scheme = header->get_compression_scheme();
    if (!scheme.ok()) return common::err(std::move(scheme).error());
    // Bounded by the header's length, so a small payload never inflates without limit; a chunk
    // whose bytes disagree with its header is refused, not stored.
    const std::size_t ulen = header->get_uncompressed_length();
    auto decoded = decompress_from_slice(*scheme, payload, scratch, ulen);
    if (!decoded.ok()) {
      return common::err(
          CoreError::malformed("Failed to decompress chunk: " + decoded.error().to_string()));
    }
    // The size limit alone does not catch a payload that decodes to fewer bytes than the header
    // states.
    if (decoded->size() != ulen) {
      return common::err(CoreError::malformed(
          "chunk is corrupted, uncompressed bytes len doesn't agree with chunk header"));
    }
    const auto hash = compute_data_hash(*decoded);
    const auto decoded_len = static_cast<std::uint32_t>(decoded->size());
    info.chunk_hashes.push_back(hash);
    // A running sum of header plus compressed length: payloads of 100 and 50 bytes end at
    // kChunkHeaderSize + 100 and 2 * kChunkHeaderSize + 150. The unpacked offsets below sum
    // decoded lengths, without headers.
    info.chunk_boundary_offsets.push_back(
        (info.chunk_boundary_offsets.empty() ? 0 : info.chunk_boundary_offsets.back()) +
        static_cast<std::uint32_t>(kChunkHeaderSize + clen));
    info.unpacked_chunk_offsets.push_back(
        (info.unpacked_chunk_offsets.empty() ? 0 : info.unpacked_chunk_offsets.back()) +
        decoded_len);
    entries.push_back(MerkleNode{hash, decoded->size()});

    // The header is encoded again from its parsed form, while the payload is copied still
    // compressed; the decoded bytes serve only the checks, the hash and the lengths.
    std::uint8_t hbytes[kChunkHeaderSize];
    header->to_bytes(hbytes);
    out.insert(out.end(), hbytes, hbytes + kChunkHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
    pos += kChunkHeaderSize + clen;
  }

  info.vorb_hash = aggregated_node_hash(entries);
  // Taken from the list itself, so the length checks in serialize hold for all three lists.
  info.num_chunks = static_cast<std::uint32_t>(info.chunk_hashes.size());
  const auto offsets = static_cast<std::uint32_t>(
      4 * (info.chunk_boundary_offsets.size() + info.unpacked_chunk_offsets.size()));
  // Two chunks have 4 * (2 + 2) = 16 bytes of offsets, so the hashes section starts 52 + 64 + 16 =
  // 132 bytes from the end and the boundary section 40 + 16 = 56.
  info.hashes_section_offset_from_end =
      52 + 32 * static_cast<std::uint32_t>(info.chunk_hashes.size()) + offsets;
  info.boundary_section_offset_from_end = 40 + offsets;

  VecWriter w(out);
  auto length = info.serialize(w);
  if (!length.ok()) return common::err(std::move(length).error());
  // L leaves out its own four bytes, which follow the footer info.
  auto l32 = static_cast<std::uint32_t>(*length);
  if (auto r = write_u32(w, l32); !r.ok()) return common::err(CoreError(std::move(r).error()));
  return VorbObject{std::move(info), l32};
}

}  // namespace vek::core
