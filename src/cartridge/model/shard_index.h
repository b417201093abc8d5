// The shard indexes at the top of a repository, and what they mean for a
// file selection: an index belongs to the weights of its format, and the
// safetensors index tells which .safetensors files make up the model.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/model_spec.h"
#include "cartridge/model/remote_file_entry.h"

namespace cartridge {

inline constexpr std::string_view kSafetensorsIndexFile = "model.safetensors.index.json";
inline constexpr std::string_view kPytorchIndexFile = "pytorch_model.bin.index.json";

// Whether a repository path names weights of each format, by its extension
// with ASCII letter case ignored, as the cap file filter tells them apart:
// ".safetensors"; ".bin" or ".pt".
bool is_safetensors_weight(std::string_view path);
bool is_pytorch_weight(std::string_view path);

// The files that a safetensors index's "weight_map" names. None when the
// text is no JSON object whose "weight_map" is an object of texts: a
// malformed index tells nothing about the weights.
std::optional<std::set<std::string>> indexed_weight_files(std::string_view index_text);

// Whether a selection of these names holds the safetensors index beside a
// .safetensors file at the top of the repository, one the index could leave
// out (so that reading the index is worth it).
bool index_may_leave_out(const std::vector<std::string>& names);

// `selected` without the .safetensors files at the top of the repository that
// `indexed` does not name (a consolidated copy of the sharded weights), but
// for those that an include pattern of `spec` picks out: it matches them and
// none of the files `indexed` names. `selected` as it is when `indexed` names
// none of its entries: such an index does not describe these weights.
std::vector<RemoteFileEntry> without_unindexed_weights(const std::vector<RemoteFileEntry>& selected,
                                                       const ModelSpec& spec,
                                                       const std::set<std::string>& indexed);

}  // namespace cartridge
