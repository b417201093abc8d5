/*
 * Works out which chunk-aligned windows of a file must be redone for a set of dirty byte ranges,
 * and condenses the untouched chunks around them into Merkle subtrees.
 * build_file_chunk_hashes_response() clips and sorts the ranges, feeds every chunk in file order
 * to a ChunkWindowBuilder, and then calls finish() once. It also collects verification hashes of
 * segments that no window overlaps.
 */
#include "vek/simulation/chunk_window_builder.h"

#include <fmt/format.h>

#include <algorithm>

#include "vek/core/chunk_format.h"

namespace vek::simulation {

// The ranges must be sorted by start, since the cursor only moves forward.
ChunkWindowBuilder::ChunkWindowBuilder(std::vector<api::FileRange> dirty)
    : dirty_(std::move(dirty)) {
  windows_.reserve(dirty_.size());
}

// Tests the chunk from position_ up to `end`, both ranges being half-open: merely meeting at a
// border is no overlap.
bool ChunkWindowBuilder::touches(std::size_t index, std::uint64_t end) const {
  return index < dirty_.size() && dirty_[index].start < end && dirty_[index].end > position_;
}

void ChunkWindowBuilder::advance_cursor_before(std::uint64_t end) {
  while (cursor_ + 1 < dirty_.size() && dirty_[cursor_ + 1].start < end) ++cursor_;
}

// Outside a window, clean chunks collect in pending_; a dirty one opens a window, which then also
// takes in clean chunks until two stable ones follow each other. If 100 is a stable size, dirty
// bytes 150 to 160 in chunks of 100 give the window 100 to 400.
void ChunkWindowBuilder::process_chunk(const core::DataHash& chunk, std::uint64_t length,
                                       std::uint64_t end) {
  const bool touches_current = touches(cursor_, end);
  if (in_dirty_zone_) {
    const bool touches_next = touches(cursor_ + 1, end);
    if (!touches_current && !touches_next) {
      windows_.back().end = end;
      if (previous_chunk_length_ && core::is_stable_chunk_size(*previous_chunk_length_) &&
          core::is_stable_chunk_size(length)) {
        // Two stable chunks clear of every dirty range: the window ends here.
        ++cursor_;
        in_dirty_zone_ = false;
        at_start_ = false;
        previous_chunk_length_.reset();
      } else {
        previous_chunk_length_ = length;
      }
      position_ = end;
      return;
    }
    if (!touches_current) ++cursor_;
    windows_.back().end = end;
    advance_cursor_before(end);
    // A dirty chunk breaks the run, so the count of clean stable chunks starts again.
    previous_chunk_length_.reset();
  } else if (touches_current) {
    open_window(end);
    in_dirty_zone_ = true;
    previous_chunk_length_.reset();
  } else {
    pending_.push_back(core::MerkleNode{chunk, length});
  }
  // Moved last: touches() and open_window() need the chunk's start here.
  position_ = end;
}

void ChunkWindowBuilder::open_window(std::uint64_t end) {
  // Added even when no chunk is pending, so that entry i always belongs before window i; finish()
  // adds the one after the last window.
  hash_ranges_.emplace_back(core::MerkleHashSubtree::from_chunks(at_start_, pending_, false));
  pending_.clear();
  windows_.push_back(api::FileRange{position_, end});
  advance_cursor_before(end);
}

std::pair<std::vector<api::FileRange>, std::vector<std::optional<core::MerkleHashSubtree>>>
ChunkWindowBuilder::finish() && {
  hash_ranges_.emplace_back(core::MerkleHashSubtree::from_chunks(at_start_, pending_, true));
  pending_.clear();
  return {std::move(windows_), std::move(hash_ranges_)};
}

api::ClientResult<api::FileChunkHashesResponse> build_file_chunk_hashes_response(
    const core::MDBFileInfo& file, const std::vector<api::FileRange>& dirty_ranges,
    const std::vector<std::pair<core::DataHash, std::uint64_t>>& chunks) {
  const std::uint64_t size = file.file_size();
  std::vector<api::FileRange> clipped;
  for (const api::FileRange& r : dirty_ranges) {
    // With size 100, the range 90 to 150 becomes 90 to 100, while 120 to 130 turns empty and is
    // dropped.
    const api::FileRange c{r.start, std::min(r.end, size)};
    if (c.start < c.end) clipped.push_back(c);
  }
  if (clipped.empty()) return common::err(api::ClientError::other("no valid dirty ranges"));
  std::stable_sort(clipped.begin(), clipped.end(),
                   [](const api::FileRange& a, const api::FileRange& b) {
                     return a.start < b.start;
                   });

  ChunkWindowBuilder builder(std::move(clipped));
  std::uint64_t end = 0;
  for (const auto& [hash, length] : chunks) {
    end += length;
    builder.process_chunk(hash, length, end);
  }
  auto [windows, hash_ranges] = std::move(builder).finish();
  if (windows.empty()) {
    return common::err(api::ClientError::other("dirty ranges do not overlap any chunks"));
  }

  std::vector<api::HexMerkleHash> gap;
  if (!file.verification.empty()) {
    // Entries are paired with segments by index below, so the counts must agree.
    if (file.verification.size() != file.segments.size()) {
      return common::err(api::ClientError::other(fmt::format(
          "file_info has {} verification entries but {} segments; expected either zero or a "
          "1:1 mapping",
          file.verification.size(), file.segments.size())));
    }
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < file.segments.size(); ++i) {
      const std::uint64_t v = u + file.segments[i].unpacked_segment_bytes;
      // With a window of 100 to 400, a segment of 0 to 100 keeps its hash in the gap list, and one
      // of 250 to 500 does not.
      const bool covered = std::any_of(windows.begin(), windows.end(), [&](const api::FileRange& w) {
        return w.start < v && u < w.end;
      });
      if (!covered) gap.push_back(api::HexMerkleHash{file.verification[i].verification_hash});
      u = v;
    }
  }

  api::FileChunkHashesResponse out;
  out.file_size = size;
  out.total_chunks = chunks.size();
  out.windows.reserve(windows.size());
  for (const api::FileRange& w : windows) out.windows.push_back(api::ChunkWindow{w});
  out.hash_ranges = std::move(hash_ranges);
  out.gap_verification = std::move(gap);
  return out;
}

}  // namespace vek::simulation
