// Constraint: what one tag of a tagged URN allows for its key
// (formal/generated/tag_constraint.h, the type the compiled matching code
// mirrors), and constraint_of, which reads a tag's stored value as one.
#pragma once

#include <optional>
#include <string_view>

#include "formal/generated/tag_constraint.h"

namespace urn {

using Constraint = formal::tagged_urn::Constraint;

// Reads a stored value (none when the key has no entry) as a constraint.
Constraint constraint_of(std::optional<std::string_view> stored);

}  // namespace urn
