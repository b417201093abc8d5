/*
 * Narrows a formal credit natural to uint64_t, ending the process rather than truncating one that
 * is not small.
 */
#include "trevik/credit/credit_count.h"

#include "common/fatal.h"

namespace trevik {

uint64_t credit_count(const formal::runtime::Nat& n) {
  if (!n.is_small()) {
    common::fatal("credit count " + n.to_string() +
                  " exceeds u64 — a window is bounded by the grants it received");
  }
  return n.small();
}

}  // namespace trevik
