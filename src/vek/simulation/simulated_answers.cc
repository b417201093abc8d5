/*
 * Reshapes computed ranges into the reply types of the API. Both versions take over the terms and
 * the first offset unchanged and differ in how merged ranges become fetches: one URL each, or one
 * URL per group. The batch form then folds version 1 answers of several files into one reply.
 */
#include "vek/simulation/simulated_answers.h"

#include <algorithm>

#include "vek/simulation/fetch_url.h"

namespace vek::simulation {

api::QueryReconstructionResponse to_v1_response(ReconstructionRanges ranges,
                                                const V1UrlBuilder& url) {
  api::QueryReconstructionResponse out;
  out.offset_into_first_range = ranges.offset_into_first_range;
  out.terms = std::move(ranges.terms);
  for (const auto& [hash, merged] : ranges.ranges) {
    auto& infos = out.fetch_info[hash];
    for (const MergedRange& m : merged) {
      // HTTP ranges include their last byte, so the stored bytes [0, 300) go out as 0 to 299; an
      // empty range has no such form.
      infos.push_back(api::VorbReconstructionFetchInfo{
          m.chunks, url(hash, m), api::HttpRange{m.byte_start, m.byte_end - 1}});
    }
  }
  return out;
}

api::QueryReconstructionResponseV2 to_v2_response(ReconstructionRanges ranges,
                                                  std::uint64_t ranges_per_fetch, Instant issued) {
  // A group size of 0 would leave `i` standing still in the loop below.
  const std::uint64_t group = std::max<std::uint64_t>(ranges_per_fetch, 1);
  api::QueryReconstructionResponseV2 out;
  out.offset_into_first_range = ranges.offset_into_first_range;
  out.terms = std::move(ranges.terms);
  for (const auto& [hash, merged] : ranges.ranges) {
    auto& fetches = out.vorbs[hash];
    for (std::size_t i = 0; i < merged.size();) {
      // The last group takes what is left: five ranges in groups of two give 2, 2 and 1.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(group, static_cast<std::uint64_t>(merged.size() - i)));
      std::vector<api::VorbRangeDescriptor> descriptors;
      descriptors.reserve(n);
      for (std::size_t k = i; k < i + n; ++k) {
        descriptors.push_back(api::VorbRangeDescriptor{
            merged[k].chunks, api::HttpRange{merged[k].byte_start, merged[k].byte_end - 1}});
      }
      // The URL has to be built before the descriptors are moved away on the next line.
      std::string url = generate_v2_fetch_url(hash, descriptors, issued);
      fetches.push_back(api::VorbMultiRangeFetch{std::move(url), std::move(descriptors)});
      i += n;
    }
  }
  return out;
}

void add_to_batch(api::BatchQueryReconstructionResponse& batch, const core::DataHash& file_hash,
                  api::QueryReconstructionResponse answer) {
  batch.files[file_hash] = std::move(answer.terms);
  for (auto& [hash, infos] : answer.fetch_info) {
    // Files that share a vorb add to the same list, and their ranges are not merged with each
    // other.
    auto& dest = batch.fetch_info[hash];
    dest.insert(dest.end(), std::make_move_iterator(infos.begin()),
                std::make_move_iterator(infos.end()));
  }
}

}  // namespace vek::simulation
