/*
 * Works out the exact files to take from a repository listing for a model spec, with their sizes,
 * digests and total, and converts that record to and from JSON. The two public composers differ in
 * how they obtain the selection and then share one inner function. That function adds the
 * auxiliary files the repository has, sorts the names, and only then builds the size and digest
 * lists, so that one index means the same file in all three. The writers share one template, whose
 * keys must stay in step with those read_json asks for.
 */
#include "cartridge/model/applied_filters.h"

#include <algorithm>
#include <array>
#include <set>

#include "cartridge/model/shard_index.h"
#include "common/json/read.h"
#include "common/json/record.h"

namespace cartridge {
namespace {

// Compared by exact, case-sensitive equality: "gemma2" matches, while "Gemma2" or a longer name
// starting with "gemma" does not.
constexpr std::array<std::string_view, 8> kSentencePieceModelTypes = {
    "phi3", "olmo", "llama", "gemma", "olmo2", "gemma2", "gemma3", "mistral"};

// Non-UTF-8 bytes in a name must not make the writer throw: they are written
// as U+FFFD.
std::string dump(const nlohmann::ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// These are candidates, not demands: the composer drops those the repository does not list. An
// empty or unknown type yields 13 names, and "llama" yields 14 because tokenizer.model joins them.
std::vector<std::string> required_aux_files_for(std::string_view model_type) {
  std::vector<std::string> files = {
      "config.json",
      "generation_config.json",
      "tokenizer.json",
      "tokenizer_config.json",
      "special_tokens_map.json",
      "preprocessor_config.json",
      "added_tokens.json",
      "chat_template.json",
      "chat_template.jinja",
      "vocab.json",
      "merges.txt",
  };
  if (std::find(kSentencePieceModelTypes.begin(), kSentencePieceModelTypes.end(), model_type) !=
      kSentencePieceModelTypes.end()) {
    files.push_back("tokenizer.model");
  }
  // The shard indexes: without one a loader cannot put a sharded model's
  // weight files together.
  files.emplace_back(kSafetensorsIndexFile);
  files.emplace_back(kPytorchIndexFile);
  return files;
}

// Asks the spec about each listed file. The same listing serves as candidates and as the whole
// repository, so an auxiliary file the spec turned down can still be found and added.
AppliedFilters compose_applied_filters(const ModelSpec& spec,
                                       const std::vector<RemoteFileEntry>& files,
                                       const std::optional<std::string>& model_type,
                                       const DigestMap& digests) {
  std::vector<std::string> selected;
  for (const auto& f : files) {
    if (spec.should_include_file(f.name)) selected.push_back(f.name);
  }
  return compose_applied_filters_inner(spec, files, selected, files, model_type, digests);
}

// Takes every pre-filtered entry as selected without asking the spec, whose include and exclude
// are merely recorded. The full listing is still needed to find auxiliary files that the filtering
// left out.
AppliedFilters compose_applied_filters_from_pre_filtered(
    const ModelSpec& spec, const std::vector<RemoteFileEntry>& all_files,
    const std::vector<RemoteFileEntry>& pre_filtered, const std::optional<std::string>& model_type,
    const DigestMap& digests) {
  std::vector<std::string> selected;
  selected.reserve(pre_filtered.size());
  for (const auto& f : pre_filtered) selected.push_back(f.name);
  return compose_applied_filters_inner(spec, pre_filtered, selected, all_files, model_type,
                                       digests);
}

AppliedFilters compose_applied_filters_inner(const ModelSpec& spec,
                                             const std::vector<RemoteFileEntry>& candidates,
                                             const std::vector<std::string>& selected,
                                             const std::vector<RemoteFileEntry>& all_files,
                                             const std::optional<std::string>& model_type,
                                             const DigestMap& digests) {
  AppliedFilters out;
  if (spec.include) out.include = *spec.include;
  if (spec.exclude) out.exclude = *spec.exclude;
  out.model_type = model_type;

  // Both sets hold views into the callers' strings, so the listing and the selection must stay
  // unchanged while the sets are in use.
  std::set<std::string_view> repo_names;
  for (const auto& f : all_files) repo_names.insert(f.name);
  std::set<std::string_view> selected_names(selected.begin(), selected.end());

  // A shard index goes with the weights of its format alone: beside another
  // format's weights it would point a loader at shards that are not there.
  const bool safetensors = std::any_of(selected.begin(), selected.end(), [](const std::string& n) {
    return is_safetensors_weight(n);
  });
  const bool pytorch = std::any_of(selected.begin(), selected.end(),
                                   [](const std::string& n) { return is_pytorch_weight(n); });
  // Only files at the top of the repository count: a whole-path comparison.
  for (const auto& aux : required_aux_files_for(model_type.value_or(""))) {
    // A selection with no weights of either format gets neither index, and one with both formats
    // can get both.
    if ((aux == kSafetensorsIndexFile && !safetensors) || (aux == kPytorchIndexFile && !pytorch)) {
      continue;
    }
    // With config.json and merges.txt in the repository and only config.json selected, merges.txt
    // alone is recorded as added. The spec's exclude patterns are not consulted, so they cannot
    // keep an auxiliary file out.
    if (repo_names.count(aux) && !selected_names.count(aux)) out.mandatory_added.push_back(aux);
  }
  std::sort(out.mandatory_added.begin(), out.mandatory_added.end());

  out.effective_files = selected;
  out.effective_files.insert(out.effective_files.end(), out.mandatory_added.begin(),
                             out.mandatory_added.end());
  // std::unique removes only adjacent repeats, so the sort has to come first. A name selected
  // twice would otherwise be counted twice in the total.
  std::sort(out.effective_files.begin(), out.effective_files.end());
  out.effective_files.erase(std::unique(out.effective_files.begin(), out.effective_files.end()),
                            out.effective_files.end());

  // The full listing is read last, so its size wins: 10 from the candidates and 12 from the
  // listing give 12. An entry without a size overwrites nothing, so the 10 would then stand.
  std::map<std::string_view, uint64_t> sizes;
  for (const auto* list : {&candidates, &all_files}) {
    for (const auto& f : *list) {
      if (f.size) sizes[f.name] = *f.size;
    }
  }
  for (const auto& name : out.effective_files) {
    auto size = sizes.find(name);
    uint64_t bytes = size == sizes.end() ? 0 : size->second;
    // An unknown size is stored as 0 to keep the lists aligned, which makes the total a lower
    // bound: 5, unknown and 7 give 5, 0, 7 and a total of 12.
    out.effective_file_sizes.push_back(bytes);
    // Saturate: a hostile listing must not wrap the total.
    if (__builtin_add_overflow(out.effective_bytes, bytes, &out.effective_bytes)) {
      // The builtin has already stored the wrapped sum, so it is overwritten here. Any later
      // nonzero size overflows again and returns to this line, so the total stays at the maximum.
      out.effective_bytes = UINT64_MAX;
    }
    auto digest = digests.find(name);
    // A file without a digest still takes its place, as an empty optional, so later digests do not
    // shift onto the wrong file.
    out.effective_file_sha256s.push_back(
        digest == digests.end() ? std::nullopt : std::optional<std::string>(digest->second));
  }
  return out;
}

namespace {

// The same eight entries for both JSON value types: ordered_json keeps them in
// declared order, json orders them by byte value.
template <typename Json>
Json to_json_as(const AppliedFilters& f) {
  Json j = Json::object();
  j["include"] = f.include;
  j["exclude"] = f.exclude;
  j["mandatory_added"] = f.mandatory_added;
  // A missing model type is written as an explicit null, so the key is present in every document.
  j["model_type"] = f.model_type ? Json(*f.model_type) : Json(nullptr);
  j["effective_files"] = f.effective_files;
  j["effective_file_sizes"] = f.effective_file_sizes;
  Json digests = Json::array();
  // Missing digests become null entries rather than being skipped, which keeps the array parallel
  // to effective_files.
  for (const auto& d : f.effective_file_sha256s) digests.push_back(d ? Json(*d) : Json(nullptr));
  j["effective_file_sha256s"] = std::move(digests);
  j["effective_bytes"] = f.effective_bytes;
  return j;
}

}  // namespace

nlohmann::ordered_json AppliedFilters::to_ordered_json() const {
  return to_json_as<nlohmann::ordered_json>(*this);
}

nlohmann::json AppliedFilters::to_json_value() const { return to_json_as<nlohmann::json>(*this); }

// A negative indent makes the library write everything on one line; the 2 in to_json_pretty gives
// one entry per line.
std::string AppliedFilters::to_json_compact() const { return dump(to_ordered_json(), -1); }

std::string AppliedFilters::to_json_pretty() const { return dump(to_ordered_json(), 2); }

common::Result<std::optional<AppliedFilters>, common::json::Error> AppliedFilters::from_json(
    std::string_view text) {
  return common::json::read_document<std::optional<AppliedFilters>>(text);
}

common::Result<std::optional<AppliedFilters>, common::json::Error> AppliedFilters::from_json(
    std::span<const uint8_t> bytes) {
  return common::json::read_document<std::optional<AppliedFilters>>(bytes);
}

bool read_json(common::json::Reader& r, AppliedFilters& out) {
  // Starting from a fresh record keeps old contents of a reused object from surviving, notably
  // model_type, the one key declared optional.
  out = AppliedFilters{};
  return common::json::Record(r, "AppliedFilters")
      .required("include", out.include)
      .required("exclude", out.exclude)
      .required("mandatory_added", out.mandatory_added)
      .optional("model_type", out.model_type)
      .required("effective_files", out.effective_files)
      .required("effective_file_sizes", out.effective_file_sizes)
      .required("effective_file_sha256s", out.effective_file_sha256s)
      .required("effective_bytes", out.effective_bytes)
      .surplus_is_invalid_length()
      .read();
}

}  // namespace cartridge
