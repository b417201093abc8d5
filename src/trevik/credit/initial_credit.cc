/*
 * Leaves the choice between the two offers to the formal definition: offers of 32 and 8 give 8.
 */
#include "trevik/credit/initial_credit.h"

#include "formal/generated/credit.h"
#include "trevik/credit/credit_count.h"

namespace trevik {

std::optional<uint64_t> negotiate_initial_credit(uint64_t ours, uint64_t theirs) {
  std::optional<formal::runtime::Nat> m = formal::credit::negotiate(ours, theirs);
  if (!m) return std::nullopt;
  return credit_count(*m);
}

}  // namespace trevik
