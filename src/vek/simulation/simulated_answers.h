// Reconstruction answers of the simulated backends, built from computed ranges: version 1 (one
// fetch info per merged range, with the backend's own URL), version 2 (merged ranges grouped
// into multi-range fetches with version-2 URLs) and the batch form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vek/api/cas_types.h"
#include "vek/core/data_hash.h"
#include "vek/simulation/reconstruction_ranges.h"
#include "vek/simulation/reference_instant.h"

namespace vek::simulation {

// The backend's version-1 URL for one merged range of a vorb.
using V1UrlBuilder = std::function<std::string(const core::DataHash& vorb, const MergedRange&)>;

api::QueryReconstructionResponse to_v1_response(ReconstructionRanges ranges,
                                                const V1UrlBuilder& url);

// Each vorb's merged ranges are cut, in order, into groups of at most `ranges_per_fetch` (a
// value of 0 counts as 1); every URL carries `issued`.
api::QueryReconstructionResponseV2 to_v2_response(ReconstructionRanges ranges,
                                                  std::uint64_t ranges_per_fetch, Instant issued);

// Puts a file's terms under its hash (replacing earlier terms) and appends its fetch infos per
// vorb.
void add_to_batch(api::BatchQueryReconstructionResponse& batch, const core::DataHash& file_hash,
                  api::QueryReconstructionResponse answer);

}  // namespace vek::simulation
