// Specificity of cap URNs: a weighted count of how much a cap constrains.
//
// A URN's score is the sum of its tags' weights; a cap's score is
//   10000 x (output media score) + 100 x (input media score) + (operation tag score).
// It is a plain weighted sum, not an ordering by parts: an input score of 100 weighs as
// much as an output score of 1. The effect does not count. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "urn/constraint.h"
#include "urn/tagged_urn.h"

namespace urn {

// The weight of one tag: ?k 0, k?=v 1, k 2, k!=v 3, k=v 4, !k 5 (and 0 for no tag).
std::uint64_t constraint_weight(Constraint::Kind kind);

// The sum of the weights of the URN's tags.
std::uint64_t urn_score(const TaggedUrn& urn);

// 10000 x out + 100 x in + tags. A result of 2^64 or more cannot come from a real cap (it
// would need some 3.6e14 output tags); it stops the program with "a cap's specificity
// fits in u64".
std::uint64_t cap_score(std::uint64_t out_score, std::uint64_t in_score, std::uint64_t tags_score);

}  // namespace urn
