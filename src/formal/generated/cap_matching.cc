/*
 * Answers cap questions by turning WfCap values into Tarn objects and calling the compiled
 * definitions. Ownership decides the cleanup: the query and score calls consume their arguments,
 * while sameSides borrows them.
 */
#include "formal/generated/cap_matching.h"

#include <utility>

#include "formal/generated/cap_matching_definitions.h"
#include "formal/generated/codegen.h"
#include "formal/generated/kestrane_unit.h"
#include "formal/runtime/facade.h"

namespace formal::exec {

using runtime::into_tarn;
using runtime::Obj;

bool accepts(WfCap pattern, WfCap other) {
  kestrane_unit::ensure_initialized();
  Obj p = into_tarn(std::move(pattern));
  Obj c = into_tarn(std::move(other));
  return generated::Kestrane_Exec_queryAdmits(generated::Kestrane_Exec_queryOfPattern(p), c);
}

bool dispatch(WfCap registered, WfCap request) {
  kestrane_unit::ensure_initialized();
  Obj h = into_tarn(std::move(registered));
  Obj r = into_tarn(std::move(request));
  // The roles swap compared with accepts: the request becomes the query and the registered cap is
  // tested against it.
  return generated::Kestrane_Exec_queryAdmits(generated::Kestrane_Exec_queryOfRequest(r), h);
}

bool equivalent(WfCap a, WfCap b) {
  kestrane_unit::ensure_initialized();
  Obj x = into_tarn(std::move(a));
  Obj y = into_tarn(std::move(b));
  // Running both directions forces equal effects: codes 0 and 2 pass one way, since 0 matches
  // anything, and fail the other.
  const bool same =
      generated::Kestrane_Exec_sameSides(x, y) && generated::Kestrane_Exec_sameSides(y, x);
  generated::dec(x);
  generated::dec(y);
  return same;
}

runtime::Nat specificity(WfCap cap) {
  kestrane_unit::ensure_initialized();
  Obj c = into_tarn(std::move(cap));
  return runtime::facade::take<runtime::Nat>(
      generated::Kestrane_capScore(generated::Kestrane_Exec_WfCap_toCap(c)));
}

}  // namespace formal::exec
