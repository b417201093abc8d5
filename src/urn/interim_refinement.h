// Refinement of tagged URNs evaluated natively from their stored values: the open world
// (a key the instance does not mention is unconstrained) and the closed world (such a
// key is absent).
//
// A stand-in. It answers exactly as TaggedUrn::conforms_to and TaggedUrn::satisfies will
// once every URN carries its prepared matching form and those run on the compiled
// definitions; the cap URN code then calls them instead and this file goes. Nothing else
// may start depending on it.
//
// Pure functions; any thread.
#pragma once

#include "common/result.h"
#include "urn/constraint.h"
#include "urn/tagged_urn.h"
#include "urn/tagged_urn_error.h"

namespace urn::interim {

// Whether every situation that `instance` allows for one key is allowed by `pattern`
// (NoConstraint stands for a key that is not written).
bool tag_match(const Constraint& instance, const Constraint& pattern);

// Open world: for every key, tag_match of the two constraints. Fails with PrefixMismatch
// (expected: the pattern's prefix, actual: the instance's) when the prefixes differ.
common::Result<bool, TaggedUrnError> conforms_to(const TaggedUrn& instance,
                                                 const TaggedUrn& pattern);

// Closed world: as conforms_to, with a key missing from the instance read as Absent.
common::Result<bool, TaggedUrnError> satisfies(const TaggedUrn& instance, const TaggedUrn& pattern);

}  // namespace urn::interim
