/*
 * Narrows a repository listing to the files a cap can load, then lets the user's include and
 * exclude filters choose among those. Both public filters rest on fits(), which takes one entry
 * through the side-file, backend, tokenizer and quantisation tests in turn. filter_for_cap keeps
 * what passes, while files_left_out_by_cap names what the user asked for and fits() turned down,
 * so a change to fits() moves both together.
 */
#include "cartridge/model/cap_file_filter.h"

#include <algorithm>
#include <array>
#include <string>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/gguf_file_names.h"
#include "cartridge/model/refine_axes.h"
#include "common/fatal.h"

namespace cartridge {
namespace {

// Entries must be in lower case: names are lower-cased before the lookup and compared exactly, so
// an entry spelled README.md would never match.
constexpr std::array<std::string_view, 19> kSidecarNames = {
    "config.json",
    "generation_config.json",
    "tokenizer.json",
    "tokenizer_config.json",
    "special_tokens_map.json",
    "preprocessor_config.json",
    "processor_config.json",
    "image_processor_config.json",
    "added_tokens.json",
    "chat_template.json",
    "chat_template.jinja",
    "configuration.json",
    "vocab.json",
    "merges.txt",
    "tokenizer.model",
    "license",
    "license.txt",
    "readme.md",
    ".gitattributes",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a lower-cased name, since MODEL.GGUF would fail the extension tests as it stands. Gguf
// and Mlx are decided within the first switch; Candle alone goes on to the repo format.
bool backend_admits(const CapRequirements& req, std::string_view n) {
  if (!req.backend) return true;
  switch (*req.backend) {
    case Backend::Gguf:
      return n.ends_with(".gguf");
    case Backend::Mlx:
      return n.ends_with(".safetensors");
    case Backend::Candle:
      break;
  }
  const bool safetensors = n.ends_with(".safetensors");
  const bool torch = n.ends_with(".bin") || n.ends_with(".pt");
  if (!req.repo_format) return safetensors || torch;
  switch (*req.repo_format) {
    case RepoFormat::Safetensors:
      return safetensors;
    case RepoFormat::PytorchBin:
      return torch;
    case RepoFormat::Gguf:
    case RepoFormat::Mlx:
      break;
  }
  common::fatal("internal invariant violated: Backend::Candle paired with RepoFormat::" +
                std::string(variant_name(*req.repo_format)) +
                "; the URN parser rejects this combination, so this state must come from a buggy "
                "caller of CapRequirements.");
}

bool fits(const CapRequirements& req, const RemoteFileEntry& entry) {
  const std::string n = ascii_lower(entry.name);
  // Has to come before the weight tests: config.json carries no weight extension, so any backend
  // would otherwise turn it down.
  if (is_sidecar_filename(n)) return true;
  if (!backend_admits(req, n)) return false;
  if (req.tokenizer_shape == TokenizerShape::EmbeddedGguf && !n.ends_with(".gguf")) return false;
  // Only .gguf names are held to the quantisation; a model.safetensors that passed the earlier
  // tests is admitted whatever the marker. Projector files skip the comparison too. The tag is
  // parsed from the name as listed, not from the lower-cased copy.
  if (req.quantisation && n.ends_with(".gguf") && !is_mmproj_filename(entry.name)) {
    return parse_gguf_quant_tag(entry.name) == req.quantisation;
  }
  return true;
}

}  // namespace

bool is_sidecar_filename(std::string_view name) {
  for (std::string_view sidecar : kSidecarNames) {
    if (name == sidecar) return true;
  }
  return name.ends_with(".tiktoken") || name.ends_with("tokenizer.json");
}

common::Result<FilteredFiles, VantorelError> filter_for_cap(
    const std::vector<RemoteFileEntry>& listing, const ModelSpec& spec,
    const CapRequirements& requirements, LogSink& log) {
  FilteredFiles out;
  bool has_weight = false;
  for (const RemoteFileEntry& entry : listing) {
    if (!fits(requirements, entry)) continue;
    out.cap_compatible.push_back(entry);
    if (!is_sidecar_filename(ascii_lower(entry.name))) has_weight = true;
  }
  // Tested before the user's filters are applied, so the error speaks of the requirements alone,
  // and past this point cap_compatible holds at least one entry for the fallback below.
  if (!has_weight) {
    return common::err(VantorelError::RepositoryError{
        "repo cannot satisfy the cap's expected pattern: no weight file among the " +
        std::to_string(listing.size()) + " listed files matches the required dims (backend=" +
        debug_text(requirements.backend) + ", repo-format=" + debug_text(requirements.repo_format) +
        ", tokenizer-shape=" + debug_text(requirements.tokenizer_shape) +
        ", quantisation=" + debug_text(requirements.quantisation) +
        "). The repository may only contain sidecar files (config, tokenizer, README), or its "
        "weights are in a shape this cap cannot load."});
  }

  for (const RemoteFileEntry& entry : out.cap_compatible) {
    if (spec.should_include_file(entry.name)) out.selected.push_back(entry);
  }
  // One admitted entry, even a side file, is enough to keep the user's filters in force.
  if (!out.selected.empty()) return out;

  log.log_for_argument(
      "warn",
      "user-supplied include/exclude on '" + spec.to_string() +
          "' eliminated every cap-compatible file; ignoring user filter and using all " +
          std::to_string(out.cap_compatible.size()) +
          " cap-compatible file(s). User filter: include=" + debug_text(spec.include) +
          " exclude=" + debug_text(spec.exclude),
      kModelSpecMediaUrn);
  // Copied rather than moved, because cap_compatible is returned as well.
  out.selected = out.cap_compatible;
  out.user_filter_ignored = true;
  return out;
}

std::vector<std::string> files_left_out_by_cap(const std::vector<RemoteFileEntry>& listing,
                                               const ModelSpec& spec,
                                               const CapRequirements& requirements) {
  std::vector<std::string> names;
  if (!spec.include || spec.include->empty()) return names;
  const std::vector<std::string> aux = required_aux_files_for("");
  for (const RemoteFileEntry& entry : listing) {
    if (!spec.should_include_file(entry.name) || fits(requirements, entry)) continue;
    // A shard index such as model.safetensors.index.json ends in .json and is not in
    // kSidecarNames, so under any backend it fails fits() and gets this far. The comparison takes
    // the whole listed path, so the same name in a subdirectory is still reported.
    if (std::find(aux.begin(), aux.end(), entry.name) != aux.end()) continue;
    names.push_back(entry.name);
  }
  return names;
}

std::string files_left_out_by_cap_text(const std::vector<std::string>& names) {
  return "left out files that the model spec selects but that do not fit the expected pattern: " +
         debug_list(names);
}

}  // namespace cartridge
