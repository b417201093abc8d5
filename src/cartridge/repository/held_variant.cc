#include "cartridge/repository/held_variant.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace cartridge {

bool held_variant_of_model(const RefinedModelSpec& held, const ModelSpec& spec) {
  auto parsed = ModelSpec::from_string(held.canonical_spec);
  return parsed.ok() && parsed->repo_prefix == spec.repo_prefix &&
         parsed->model_name == spec.model_name;
}

bool held_variant_fits(const RefinedModelSpec& held, const ModelSpec& spec,
                       const urn::MediaUrn& pattern) {
  if (!held_variant_of_model(held, spec)) return false;
  auto urn = urn::MediaUrn::from_string(held.narrowed_urn);
  if (!urn.ok()) return false;
  auto conforms = urn->conforms_to(pattern);
  return conforms.ok() && *conforms;
}

bool held_variant_selects_as(const RefinedModelSpec& held, const ModelSpec& spec) {
  if (!held_variant_of_model(held, spec)) return false;
  auto canonical = ModelSpec::canonical(held.canonical_spec);
  if (canonical.ok() && *canonical == spec.to_string()) return true;
  return !spec.names_file_filters();
}

bool held_variant_answers(const RefinedModelSpec& held, const ModelSpec& spec,
                          const std::optional<urn::MediaUrn>& pattern) {
  if (!held_variant_selects_as(held, spec)) return false;
  // Naming the held files does not make them fit a pattern they do not fit.
  return !pattern || held_variant_fits(held, spec, *pattern);
}

namespace {

// A filter list as a selection sees it: order and repeats do not matter.
std::set<std::string> pattern_set(const std::vector<std::string>& patterns) {
  return std::set<std::string>(patterns.begin(), patterns.end());
}

std::set<std::string> pattern_set(const std::optional<std::vector<std::string>>& patterns) {
  return patterns ? pattern_set(*patterns) : std::set<std::string>();
}

bool subset(const std::set<std::string>& part, const std::set<std::string>& whole) {
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// Whether the spec's include list names files one by one, with no pattern.
bool names_files_one_by_one(const ModelSpec& spec) {
  return spec.include && !spec.include->empty() &&
         std::none_of(spec.include->begin(), spec.include->end(),
                      [](const std::string& p) { return p.find('*') != std::string::npos; });
}

// Whether every file the spec's include list names, and its exclude list
// keeps, is among the applied files. For a spec naming its files one by one.
bool named_files_held(const ModelSpec& spec, const AppliedFilters& applied) {
  const std::set<std::string> files(applied.effective_files.begin(), applied.effective_files.end());
  return std::all_of(spec.include->begin(), spec.include->end(), [&](const std::string& name) {
    return !spec.should_include_file(name) || files.count(name) > 0;
  });
}

}  // namespace

bool held_selection_covers(const RefinedModelSpec& held, const AppliedFilters& applied,
                           const ModelSpec& spec) {
  if (!held_variant_of_model(held, spec)) return false;
  if (pattern_set(spec.include) == pattern_set(applied.include) &&
      pattern_set(spec.exclude) == pattern_set(applied.exclude)) {
    return true;
  }
  auto canonical = ModelSpec::canonical(held.canonical_spec);
  if (!canonical.ok() || *canonical != spec.to_string()) return false;
  // Without an include list the spec selects whatever the repository holds;
  // a pattern may match files the folder never saw.
  return names_files_one_by_one(spec) && named_files_held(spec, applied);
}

HeldSelection judge_held_selection(const RefinedModelSpec& held,
                                   const std::optional<AppliedFilters>& applied,
                                   const ModelSpec& spec) {
  if (!held.names_model_identity() || !held_variant_of_model(held, spec)) {
    return HeldSelection::kNotHeld;
  }
  if (held_variant_selects_as(held, spec)) return HeldSelection::kHeld;
  if (!applied) return HeldSelection::kUnknown;
  // A file named one by one is selected when the repository has it; every
  // other file a selection takes (configuration, tokenizer, indexes) depends
  // on the repository alone, and the folder's selection took them too.
  if (names_files_one_by_one(spec)) {
    return named_files_held(spec, *applied) ? HeldSelection::kHeld : HeldSelection::kNotHeld;
  }
  // Without an include list the spec, like the plain one, takes the variant
  // the folder holds, less what it excludes: held when the folder's selection
  // left out nothing the spec keeps. A glob may match files the selection's
  // pattern left out of the folder, which only the hub's listing shows.
  const bool no_include = !spec.include || spec.include->empty();
  if (no_include && applied->include.empty() &&
      subset(pattern_set(applied->exclude), pattern_set(spec.exclude))) {
    return HeldSelection::kHeld;
  }
  return HeldSelection::kUnknown;
}

HeldSelection judge_held_files(const std::optional<ModelSpecMetadata>& sidecar,
                               LocalAvailability cached, const ModelSpec& spec) {
  if (!sidecar) return HeldSelection::kUnknown;
  const HeldSelection judged = judge_held_selection(sidecar->refined, sidecar->applied, spec);
  if (judged != HeldSelection::kHeld) return judged;
  if (held_variant_selects_as(sidecar->refined, spec)) {
    return cached == LocalAvailability::No ? HeldSelection::kNotHeld : HeldSelection::kHeld;
  }
  return cached == LocalAvailability::Yes ? HeldSelection::kHeld : HeldSelection::kUnknown;
}

}  // namespace cartridge
