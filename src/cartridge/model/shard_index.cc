/*
 * Decides which top-level safetensors files of a selection are spare copies beside a sharded
 * model. index_may_leave_out answers from names alone whether the index is worth reading,
 * indexed_weight_files turns its text into a set of file names, and without_unindexed_weights
 * filters the selection with that set. An index that cannot be read yields no set, which is
 * different from an empty one.
 */
#include "cartridge/model/shard_index.h"

#include <algorithm>
#include <map>

#include "cartridge/model/glob_match.h"
#include "common/json/read.h"
#include "common/json/record.h"

namespace cartridge {
namespace {

// `suffix` in lower case.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // Guards the subtraction below, which would wrap for a text shorter than the suffix.
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  // Only the text is folded, so an upper-case letter in the suffix would never match. "A.BIN" ends
  // with ".bin" here.
  return std::equal(text.begin(), text.end(), suffix.begin(), [](char c, char lower) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
  });
}

// True for "model.safetensors", false for "unet/model.safetensors".
bool at_top(std::string_view path) { return path.find('/') == std::string_view::npos; }

}  // namespace

bool is_safetensors_weight(std::string_view path) {
  return ends_with_ignoring_case(path, ".safetensors");
}

bool is_pytorch_weight(std::string_view path) {
  return ends_with_ignoring_case(path, ".bin") || ends_with_ignoring_case(path, ".pt");
}

std::optional<std::set<std::string>> indexed_weight_files(std::string_view index_text) {
  auto files = common::json::read_document<std::set<std::string>>(
      index_text, [](common::json::Reader& r, std::set<std::string>& out) {
        std::map<std::string, std::string> weight_map;  // tensor name to file
        if (!common::json::Record(r, "SafetensorsIndex")
                 .required("weight_map", weight_map)
                 .object_only()
                 .read()) {
          return false;
        }
        // Many tensors share one shard, so the set reduces them to distinct file names.
        for (auto& [tensor, file] : weight_map) out.insert(std::move(file));
        return true;
      });
  if (!files.ok()) return std::nullopt;
  return std::move(files).value();
}

bool index_may_leave_out(const std::vector<std::string>& names) {
  const bool holds_index =
      std::find(names.begin(), names.end(), kSafetensorsIndexFile) != names.end();
  return holds_index && std::any_of(names.begin(), names.end(), [](const std::string& n) {
           return at_top(n) && is_safetensors_weight(n);
         });
}

std::vector<RemoteFileEntry> without_unindexed_weights(const std::vector<RemoteFileEntry>& selected,
                                                       const ModelSpec& spec,
                                                       const std::set<std::string>& indexed) {
  // One shared name is enough. An empty set shares none, so the selection comes back whole.
  const bool describes_selection =
      std::any_of(selected.begin(), selected.end(),
                  [&](const RemoteFileEntry& e) { return indexed.count(e.name) != 0; });
  if (!describes_selection) return selected;

  // "*.safetensors" matches the shards as well and asks for no second copy;
  // "consolidated.safetensors" does.
  auto picked_out = [&](const std::string& name) {
    // Without an include list nobody asked for the extra copy, and it is dropped.
    if (!spec.include) return false;
    return std::any_of(spec.include->begin(), spec.include->end(), [&](const std::string& p) {
      return glob_match(p, name) &&
             std::none_of(indexed.begin(), indexed.end(),
                          [&](const std::string& n) { return glob_match(p, n); });
    });
  };
  std::vector<RemoteFileEntry> kept;
  kept.reserve(selected.size());
  for (const RemoteFileEntry& e : selected) {
    // Files in folders, files of other formats and the index itself fail one of the first two
    // tests and are kept. With shards "model-1.safetensors" and "model-2.safetensors" indexed, a
    // top-level "consolidated.safetensors" is unindexed and stays only if picked_out accepts it.
    const bool unindexed =
        at_top(e.name) && is_safetensors_weight(e.name) && indexed.count(e.name) == 0;
    if (!unindexed || picked_out(e.name)) kept.push_back(e);
  }
  return kept;
}

}  // namespace cartridge
