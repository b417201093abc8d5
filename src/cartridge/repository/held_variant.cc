#include "cartridge/repository/held_variant.h"

#include <string>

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

}  // namespace cartridge
