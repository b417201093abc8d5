// From a file's shard record to what a reconstruction answer needs: the terms (vorb, chunk
// range, unpacked bytes) in file order, the offset of the requested start inside the first
// term, and per vorb the byte ranges to fetch, merged where chunk ranges touch or overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vek/api/cas_types.h"
#include "vek/api/client_error.h"
#include "vek/api/range.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"
#include "vek/core/vorb_format.h"

namespace vek::simulation {

// A contiguous part of one vorb: its chunks and their stored bytes, both end exclusive.
struct MergedRange {
  api::ChunkRange chunks;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  bool operator==(const MergedRange&) const = default;
};

// One term's ranges before merging.
using FetchInfoIntermediate = MergedRange;

struct ReconstructionRanges {
  std::uint64_t offset_into_first_range = 0;
  std::vector<api::VorbReconstructionTerm> terms;
  api::HashMap<MergedRange> ranges;  // per vorb, in chunk order
};

// The footer of a vorb, or the backend's error for it (such as a missing vorb).
using FooterLookup = std::function<api::ClientResult<core::VorbObject>(const core::DataHash&)>;

// Nothing when the requested range starts at or past the end of a non-empty file (or past 0 of
// an empty one); an empty answer for an empty file. Footer errors come back unchanged; chunk
// questions the footer cannot answer are FormatError.
api::ClientResult<std::optional<ReconstructionRanges>> compute_reconstruction_ranges(
    const core::MDBFileInfo& file, std::optional<api::FileRange> requested,
    const FooterLookup& footer);

// Sorts by chunk start (stable) and merges entries whose chunk ranges overlap or touch.
std::vector<MergedRange> merge_ranges(std::vector<FetchInfoIntermediate> entries);

}  // namespace vek::simulation
