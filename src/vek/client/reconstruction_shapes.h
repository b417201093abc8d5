// The shapes the remote client gives to reconstruction answers: a version-1 answer in the
// version-2 form that the download engine works with, and a file's terms as the record a shard
// stores for it.
#pragma once

#include "vek/api/cas_types.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"

namespace vek::client {

// Offset and terms unchanged; every fetch info of a vorb becomes, in order, one download of
// its URL with the one range (chunks = its range, bytes = its url_range). The answer's terms
// and URLs are moved, not copied.
api::QueryReconstructionResponseV2 to_v2(api::QueryReconstructionResponse v1);

// One segment per term, in order: the term's vorb, flags 0, its unpacked length and chunk
// range. Header: the file hash, flags 0, the entry count; no verification, no metadata.
core::MDBFileInfo file_info_from_terms(const core::DataHash& file_hash,
                                       const std::vector<api::VorbReconstructionTerm>& terms);

}  // namespace vek::client
