/*
 * Two conversions that send nothing and report no errors: one regroups the fetch infos of a
 * version-1 answer into version-2 downloads, the other turns a list of terms into a file record.
 */
#include "vek/client/reconstruction_shapes.h"

#include <utility>

namespace vek::client {

api::QueryReconstructionResponseV2 to_v2(api::QueryReconstructionResponse v1) {
  api::QueryReconstructionResponseV2 v2;
  v2.offset_into_first_range = v1.offset_into_first_range;
  v2.terms = std::move(v1.terms);
  v2.vorbs.reserve(v1.fetch_info.size());
  // Walked by mutable reference so that each URL can be moved out; the hash is a map key and has
  // to be copied.
  for (auto& [hash, infos] : v1.fetch_info) {
    std::vector<api::VorbMultiRangeFetch> fetches;
    fetches.reserve(infos.size());
    for (api::VorbReconstructionFetchInfo& info : infos) {
      // Nothing is merged: two infos of one vorb stay two fetches with one range each, even if
      // their URLs are equal.
      fetches.push_back(api::VorbMultiRangeFetch{
          std::move(info.url), {api::VorbRangeDescriptor{info.range, info.url_range}}});
    }
    v2.vorbs.emplace(hash, std::move(fetches));
  }
  return v2;
}

core::MDBFileInfo file_info_from_terms(const core::DataHash& file_hash,
                                       const std::vector<api::VorbReconstructionTerm>& terms) {
  core::MDBFileInfo info;
  info.header.file_hash = file_hash;
  info.header.file_flags = 0;
  // Matches the segments pushed below, one per term; an empty list gives 0 and no segments.
  info.header.num_entries = static_cast<std::uint32_t>(terms.size());
  info.segments.reserve(terms.size());
  for (const api::VorbReconstructionTerm& term : terms) {
    core::FileDataSequenceEntry entry;
    entry.vorb_hash = term.hash.hash;
    entry.vorb_flags = 0;
    entry.unpacked_segment_bytes = term.unpacked_length;
    entry.chunk_index_start = term.range.start;
    entry.chunk_index_end = term.range.end;
    info.segments.push_back(entry);
  }
  return info;
}

}  // namespace vek::client
