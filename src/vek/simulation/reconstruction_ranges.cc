/*
 * Maps a byte range of a file onto the chunks of the vorbs that hold it. Segments before the range
 * are skipped, and each remaining one is trimmed to whole chunks with the help of its vorb's
 * footer, giving one term in file order. The same chunk ranges are also gathered per vorb and
 * merged at the end, so that bytes shared by several terms are listed once.
 */
#include "vek/simulation/reconstruction_ranges.h"

#include <algorithm>
#include <limits>
#include <map>

namespace vek::simulation {

std::vector<MergedRange> merge_ranges(std::vector<FetchInfoIntermediate> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MergedRange& a, const MergedRange& b) {
    return a.chunks.start < b.chunks.start;
  });
  std::vector<MergedRange> out;
  std::size_t i = 0;
  while (i < entries.size()) {
    MergedRange cur = entries[i++];
    // Ends are exclusive, so `<=` also joins ranges that merely touch: [0, 3), [3, 5) and [7, 9)
    // become [0, 5) and [7, 9). The maximum matters when a later entry lies inside the current
    // one.
    while (i < entries.size() && entries[i].chunks.start <= cur.chunks.end) {
      cur.chunks.end = std::max(cur.chunks.end, entries[i].chunks.end);
      cur.byte_end = std::max(cur.byte_end, entries[i].byte_end);
      ++i;
    }
    out.push_back(cur);
  }
  return out;
}

api::ClientResult<std::optional<ReconstructionRanges>> compute_reconstruction_ranges(
    const core::MDBFileInfo& file, std::optional<api::FileRange> requested,
    const FooterLookup& footer) {
  const std::uint64_t size = file.file_size();
  std::uint64_t start = 0;
  // Without a request the end stays at the maximum, so the tail trimming below never runs.
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  if (requested) {
    start = requested->start;
    if (start >= size) {
      if (size == 0 && start == 0)
        return std::optional<ReconstructionRanges>(ReconstructionRanges{});
      return std::optional<ReconstructionRanges>();
    }
    end = std::min(requested->end, size);
  } else if (size == 0) {
    return std::optional<ReconstructionRanges>(ReconstructionRanges{});
  }

  ReconstructionRanges out;
  api::HashMap<FetchInfoIntermediate> pending;
  std::optional<std::uint64_t> first_term_offset;

  // Consecutive segments often come from the same vorb: each footer is read once per answer.
  std::map<core::DataHash, core::VorbObject> footers;
  const auto& segments = file.segments;
  std::size_t idx = 0;
  std::uint64_t seg_offset = 0;
  // Leaves `seg_offset` as the file offset of the first segment that reaches past `start`.
  while (idx < segments.size() && seg_offset + segments[idx].unpacked_segment_bytes <= start) {
    seg_offset += segments[idx].unpacked_segment_bytes;
    ++idx;
  }
  for (; idx < segments.size() && seg_offset < end; ++idx) {
    const core::FileDataSequenceEntry& seg = segments[idx];
    auto known = footers.find(seg.vorb_hash);
    if (known == footers.end()) {
      auto read = footer(seg.vorb_hash);
      if (!read.ok()) return common::err(std::move(read).error());
      known = footers.emplace(seg.vorb_hash, std::move(read).value()).first;
    }
    const core::VorbObject* vorb = &known->second;

    std::uint32_t first = seg.chunk_index_start;
    std::uint32_t last = seg.chunk_index_end;
    std::uint64_t offset = seg_offset;
    std::uint64_t bytes = seg.unpacked_segment_bytes;

    // Drops leading chunks that end at or before `start`. With four chunks of 100 bytes at offset
    // 0 and the request [150, 250), chunk 0 goes and the term begins at 100.
    while (first < last && offset < start) {
      auto len = vorb->uncompressed_chunk_length(first);
      if (!len.ok()) return common::err(api::ClientError(std::move(len).error()));
      // A chunk longer than what is left of the segment means footer and record disagree;
      // trimming stops rather than wrapping the count around.
      if (offset + *len > start || *len > bytes) break;
      ++first;
      offset += *len;
      bytes -= *len;
    }
    while (first < last && offset + bytes > end) {
      auto len = vorb->uncompressed_chunk_length(last - 1);
      if (!len.ok()) return common::err(api::ClientError(std::move(len).error()));
      // A chunk is dropped only if the rest still reaches `end`. In the same example the 300 bytes
      // left from 100 lose chunk 3, then stop, since ending at 200 would fall short of 250; chunks
      // [1, 3) remain.
      if (*len > bytes || offset + bytes - *len < end) break;
      --last;
      bytes -= *len;
    }
    auto byte_range = vorb->get_byte_offset(first, last);
    if (!byte_range.ok()) return common::err(api::ClientError(std::move(byte_range).error()));

    // Only the first term can begin before `start`, and it never begins after it, so the
    // subtraction below cannot wrap; in the example it gives 50.
    if (!first_term_offset) first_term_offset = offset;
    const api::ChunkRange chunks{first, last};
    out.terms.push_back(api::VorbReconstructionTerm{api::HexMerkleHash{seg.vorb_hash},
                                                    static_cast<std::uint32_t>(bytes), chunks});
    pending[seg.vorb_hash].push_back(
        FetchInfoIntermediate{chunks, byte_range->first, byte_range->second});

    // Advances by the full segment length, not the trimmed `bytes`, to keep later file offsets
    // right.
    seg_offset += seg.unpacked_segment_bytes;
  }

  out.offset_into_first_range = first_term_offset ? start - *first_term_offset : 0;
  for (auto& [hash, entries] : pending) {
    out.ranges.emplace(hash, merge_ranges(std::move(entries)));
  }
  return std::optional<ReconstructionRanges>(std::move(out));
}

}  // namespace vek::simulation
