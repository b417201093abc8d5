#include "vek/data/direct_read_blocks.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vek::data {

namespace {

// A footer checked once, whose offsets are then read directly (the footer's own accessors
// check the whole footer on every call).
class CheckedFooter {
 public:
  // Nothing unless the footer holds together and has the decoded length of every chunk.
  static std::optional<CheckedFooter> check(const core::VorbObject& vorb) {
    const core::VorbObjectInfoV1& info = vorb.info;
    if (!core::VorbObject::validate_vorb_object_info(info).ok() ||
        info.unpacked_chunk_offsets.size() != info.num_chunks) {
      return std::nullopt;
    }
    return CheckedFooter(info);
  }

  // The stored bytes of chunks [start, end) as an inclusive range.
  std::optional<api::HttpRange> stored_bytes(uint32_t start, uint32_t end) const {
    if (!(start < end && end <= info_->num_chunks)) return std::nullopt;
    const uint64_t from = start == 0 ? 0 : info_->chunk_boundary_offsets[start - 1];
    const uint64_t to = info_->chunk_boundary_offsets[end - 1];
    if (to <= from) return std::nullopt;
    return api::HttpRange{from, to - 1};
  }

  // The decoded length of every chunk of `range`, as running totals from its start.
  std::optional<std::vector<uint64_t>> decoded_totals(api::ChunkRange range) const {
    if (!(range.start < range.end && range.end <= info_->num_chunks)) return std::nullopt;
    const auto& ends = info_->unpacked_chunk_offsets;
    const uint64_t base = range.start == 0 ? 0 : ends[range.start - 1];
    std::vector<uint64_t> totals = {0};
    totals.reserve(range.end - range.start + 1);
    for (uint32_t chunk = range.start; chunk < range.end; ++chunk) {
      totals.push_back(ends[chunk] - base);
    }
    return totals;
  }

 private:
  explicit CheckedFooter(const core::VorbObjectInfoV1& info) : info_(&info) {}
  const core::VorbObjectInfoV1* info_;
};

// How one block is cut.
struct BlockCut {
  uint32_t first = 0;  // the block's first chunk
  // decoded[i]: the decoded bytes of chunks [first, first + i).
  std::vector<uint64_t> decoded;
  std::vector<uint32_t> starts;  // the first chunk of each piece, ascending
  std::vector<std::shared_ptr<VorbBlock>> pieces;
  std::vector<size_t> indexes;  // the block index of each piece

  uint64_t decoded_bytes(uint32_t start, uint32_t end) const {
    return decoded[end - first] - decoded[start - first];
  }
  // The piece holding a chunk: the last one starting at or before it.
  size_t piece_of(uint32_t chunk) const {
    auto after = std::upper_bound(starts.begin(), starts.end(), chunk);
    return after == starts.begin() ? 0 : static_cast<size_t>(after - starts.begin()) - 1;
  }
  uint32_t piece_end(size_t k, uint32_t block_end) const {
    return k + 1 < starts.size() ? starts[k + 1] : block_end;
  }
};

}  // namespace

void split_blocks_for_direct_reads(TermBlockParts& parts, const VorbFooterLookup& footer,
                                   uint64_t target_bytes) {
  if (target_bytes == 0) return;
  const size_t block_count = parts.vorb_blocks.size();
  std::vector<std::vector<size_t>> entries_of(block_count);
  for (size_t i = 0; i < parts.entries.size(); ++i) {
    if (parts.entries[i].vorb_block_index < block_count) {
      entries_of[parts.entries[i].vorb_block_index].push_back(i);
    }
  }
  // Per entry of a cut block: its reference.
  std::vector<std::optional<VorbReference>> reference_of(parts.entries.size());
  std::vector<std::optional<BlockCut>> cuts(block_count);
  // Each vorb's footer is read and checked once (the checked view points into the footer kept
  // beside it); a footer that cannot be read or does not hold together leaves its blocks whole.
  std::map<core::DataHash, std::pair<core::VorbObject, std::optional<CheckedFooter>>> footers;

  for (size_t b = 0; b < block_count; ++b) {
    const std::shared_ptr<VorbBlock> block = parts.vorb_blocks[b];
    if (block->chunk_ranges().size() != 1 || block->url_index() >= parts.urls.size()) continue;
    const RetrievalUrl url = parts.urls[block->url_index()];
    // Each term added one reference, in the order of the entries.
    const std::vector<VorbReference>& references = block->references();
    if (url.ranges.size() != 1 || references.size() != entries_of[b].size()) continue;
    auto [found, added] = footers.try_emplace(block->vorb_hash());
    if (added) {
      auto read = footer(block->vorb_hash());
      if (read.ok()) {
        found->second.first = std::move(read).value();
        found->second.second = CheckedFooter::check(found->second.first);
      }
    }
    const std::optional<CheckedFooter>& vorb = found->second.second;
    if (!vorb) continue;
    const api::ChunkRange range = block->chunk_ranges().front();
    // The cut ranges are taken from the footer: it must give the answer's own byte range.
    if (vorb->stored_bytes(range.start, range.end) != std::optional(url.ranges.front())) continue;

    BlockCut cut;
    cut.first = range.start;
    auto totals = vorb->decoded_totals(range);
    if (!totals) continue;
    cut.decoded = std::move(*totals);

    // A term may be cut at a chunk boundary inside it that leaves some of its bytes on either
    // side (a term that starts inside its first chunk, or ends inside its last, is cut only
    // past the one and before the other); a term whose lengths the footer does not confirm is
    // not cut at all. blocked[i]: the terms that may not be cut before chunk range.start + i.
    std::vector<uint32_t> blocked(range.end - range.start + 1, 0);
    bool consistent = true;
    for (size_t j = 0; j < entries_of[b].size() && consistent; ++j) {
      const size_t e = entries_of[b][j];
      const FileTermEntry& entry = parts.entries[e];
      const VorbReference& reference = references[j];
      const api::ChunkRange chunks = entry.chunk_range;
      if (chunks.start < range.start || chunks.end > range.end || chunks.start >= chunks.end ||
          reference.chunk_start != chunks.start || reference.chunk_end != chunks.end) {
        consistent = false;
        break;
      }
      reference_of[e] = reference;
      const uint64_t whole = cut.decoded_bytes(chunks.start, chunks.end);
      const uint64_t length = entry.byte_range.end - entry.byte_range.start;
      const bool confirmed =
          reference.unpacked_length == whole && entry.skip <= whole && length <= whole - entry.skip;
      for (uint32_t at = chunks.start + 1; at < chunks.end; ++at) {
        const uint64_t before = cut.decoded_bytes(chunks.start, at);
        if (!confirmed || before <= entry.skip || before - entry.skip >= length) {
          ++blocked[at - range.start];
        }
      }
    }
    if (!consistent) continue;

    cut.starts = {range.start};
    uint64_t since = 0;
    for (uint32_t chunk = range.start; chunk + 1 < range.end; ++chunk) {
      since += cut.decoded_bytes(chunk, chunk + 1);
      if (since >= target_bytes && blocked[chunk + 1 - range.start] == 0) {
        cut.starts.push_back(chunk + 1);
        since = 0;
      }
    }
    if (cut.starts.size() < 2) continue;
    // Every piece must be read by some term: a piece nobody reads would never be fetched,
    // though the block's transfer counts its bytes.
    std::vector<bool> read(cut.starts.size(), false);
    for (size_t e : entries_of[b]) {
      const api::ChunkRange chunks = parts.entries[e].chunk_range;
      for (size_t k = cut.piece_of(chunks.start); k <= cut.piece_of(chunks.end - 1); ++k) {
        read[k] = true;
      }
    }
    if (std::find(read.begin(), read.end(), false) != read.end()) continue;
    std::vector<api::HttpRange> piece_bytes;
    for (size_t k = 0; k < cut.starts.size(); ++k) {
      auto bytes = vorb->stored_bytes(cut.starts[k], cut.piece_end(k, range.end));
      if (!bytes) break;
      piece_bytes.push_back(*bytes);
    }
    if (piece_bytes.size() != cut.starts.size()) continue;

    for (size_t k = 0; k < cut.starts.size(); ++k) {
      size_t url_index = block->url_index();
      size_t index = b;
      if (k == 0) {
        parts.urls[url_index].ranges = {piece_bytes[k]};
      } else {
        url_index = parts.urls.size();
        parts.urls.push_back(RetrievalUrl{url.url, {piece_bytes[k]}, url.vorb_hash});
        index = parts.vorb_blocks.size();
        parts.vorb_blocks.push_back(nullptr);
      }
      auto piece = std::make_shared<VorbBlock>(
          block->vorb_hash(),
          std::vector<api::ChunkRange>{{cut.starts[k], cut.piece_end(k, range.end)}}, url_index);
      parts.vorb_blocks[index] = piece;
      cut.pieces.push_back(std::move(piece));
      cut.indexes.push_back(index);
    }
    cuts[b] = std::move(cut);
  }

  // The entries again, in file order, those of cut blocks moved to their pieces.
  std::vector<FileTermEntry> entries;
  entries.reserve(parts.entries.size());
  for (size_t e = 0; e < parts.entries.size(); ++e) {
    FileTermEntry entry = parts.entries[e];
    const size_t b = entry.vorb_block_index;
    if (b >= block_count || !cuts[b]) {
      entries.push_back(entry);
      continue;
    }
    const BlockCut& cut = *cuts[b];
    const uint32_t block_end = cut.first + static_cast<uint32_t>(cut.decoded.size() - 1);
    const api::ChunkRange chunks = entry.chunk_range;
    const size_t first_piece = cut.piece_of(chunks.start);
    if (cut.piece_end(first_piece, block_end) >= chunks.end) {
      // Not cut: the term moves to its piece as it is.
      cut.pieces[first_piece]->add_reference(*reference_of[e]);
      entry.vorb_block_index = cut.indexes[first_piece];
      entry.chunk_position = chunks.start - cut.starts[first_piece];
      entries.push_back(entry);
      continue;
    }
    // Cut at boundaries it allows: every piece holds some of its bytes, the first piece keeps
    // its skip and the last one its end.
    const uint64_t length = entry.byte_range.end - entry.byte_range.start;
    uint64_t placed = 0;  // the term's bytes in the pieces so far
    for (uint32_t chunk = chunks.start; chunk < chunks.end;) {
      const size_t k = cut.piece_of(chunk);
      const uint32_t end = std::min(chunks.end, cut.piece_end(k, block_end));
      const uint64_t upto =
          end == chunks.end ? length : cut.decoded_bytes(chunks.start, end) - entry.skip;
      cut.pieces[k]->add_reference({chunk, end, cut.decoded_bytes(chunk, end)});
      FileTermEntry piece = entry;
      piece.vorb_block_index = cut.indexes[k];
      piece.byte_range = {entry.byte_range.start + placed, entry.byte_range.start + upto};
      piece.chunk_range = {chunk, end};
      piece.chunk_position = chunk - cut.starts[k];
      piece.skip = chunk == chunks.start ? entry.skip : 0;
      entries.push_back(piece);
      placed = upto;
      chunk = end;
    }
  }
  parts.entries = std::move(entries);
}

}  // namespace vek::data
