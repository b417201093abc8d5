// The conversion of a formal credit natural back to the 64-bit counts that cross
// the credit objects' interface.
#pragma once

#include <cstdint>

#include "formal/runtime/native_nat.h"

namespace trevik {

// The natural as a 64-bit count. Credit only grows by grants the peer made of
// 64-bit amounts and a window never owes more than its initial credit, so a
// natural beyond 64 bits is a broken invariant and stops the process.
uint64_t credit_count(const formal::runtime::Nat& n);

}  // namespace trevik
