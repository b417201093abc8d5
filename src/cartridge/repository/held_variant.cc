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
  if (!spec.include || spec.include->empty()) return false;
  const std::set<std::string> held_files(applied.effective_files.begin(),
                                         applied.effective_files.end());
  return std::all_of(spec.include->begin(), spec.include->end(), [&](const std::string& name) {
    if (name.find('*') != std::string::npos) return false;
    return !spec.should_include_file(name) || held_files.count(name) > 0;
  });
}

}  // namespace cartridge
