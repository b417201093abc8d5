// The native face of the tagged URN unit: the prepared matching form of a
// tagged URN (a TaggedUrn.Exec value) and the refinement questions asked of
// it.
//
// A prepared form holds the URN's prefix and its tags as (key, Constraint)
// pairs sorted by key. It is made once per URN, marked multi-threaded, and
// shared by every copy of the URN: any thread may copy, compare and drop it
// without locks, and the last reference dropped frees it.
//
// Every operation takes over its TarnRef arguments (pass copies to keep
// yours), runs the unit's one-time initialisation first, keeps no state and
// may run on any number of threads at once. None fails.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "formal/generated/tag_constraint.h"
#include "formal/runtime/tarn_ref.h"
#include "formal/runtime/tarn_type.h"

namespace formal::tagged_urn::exec {

using runtime::List;
using runtime::TarnRef;

// The prepared form of prefix and tags, marked multi-threaded; none unless the
// keys are strictly increasing in byte order (equal keys and keys out of order
// give none).
std::optional<TarnRef> make(std::string prefix, List<std::pair<std::string, Constraint>> tags);

// Open-world refinement: equal prefixes, and every situation that the
// instance allows is allowed by the pattern, key by key; a key that the
// instance does not mention is unconstrained (absent or any value).
bool refines(TarnRef instance, TarnRef pattern);

// Closed-world refinement: as refines, with a key that the instance does not
// mention read as absent.
bool refines_closed(TarnRef instance, TarnRef pattern);

// refines both ways (the second only when the first holds).
bool equivalent(TarnRef a, TarnRef b);

// refines one way or the other (the second only when the first fails).
bool comparable(TarnRef a, TarnRef b);

}  // namespace formal::tagged_urn::exec
