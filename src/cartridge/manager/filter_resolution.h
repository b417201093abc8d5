// FilterResolution: the file selection a repository resolves for a spec.
#pragma once

#include <string>

#include "cartridge/model/applied_filters.h"

namespace cartridge {

struct FilterResolution {
  // The canonical text of the spec (the text unchanged when it cannot be
  // canonicalised).
  std::string model_spec;
  AppliedFilters applied;

  // {"model_spec":...,"applied":{...}}, exactly these members in this order.
  std::string to_json_compact() const;

  bool operator==(const FilterResolution&) const = default;
};

}  // namespace cartridge
