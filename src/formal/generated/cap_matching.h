// Cap matching decisions: the wrappers through which native code asks the
// kestrane unit's cap matching definitions (cap_matching_definitions.h).
//
// Every wrapper takes over its WfCap arguments (each holds one reference on
// each of its three forms), runs the unit's one-time initialisation first,
// turns them into Tarn cap values, calls the definitions and converts the
// result back. Wrappers keep no state, take no locks and may run on any
// number of threads at once; the Tarn values they build never leave the
// calling thread. None fails.
#pragma once

#include "formal/generated/wf_cap.h"
#include "formal/runtime/native_nat.h"

namespace formal::exec {

// Whether the pattern cap accepts the other cap: the other's input refines the
// pattern's input; the pattern's output is top or refines the other's output;
// the pattern's effect is "?" or equals the other's; the other's operation
// tags satisfy the pattern's (closed world: a tag the other lacks is absent).
bool accepts(WfCap pattern, WfCap other);

// Whether the registered cap can serve the request: the request's input is
// top or refines the registered input; the registered output refines the
// request's output; the request's effect is "?" or equals the registered one;
// the registered operation tags satisfy the request's (closed world).
bool dispatch(WfCap registered, WfCap request);

// Whether the two caps are equivalent: inputs and outputs refine each other,
// the effects are equal, and the operation tags refine each other (open
// world).
bool equivalent(WfCap a, WfCap b);

// The cap's specificity: 10000 x output score + 100 x input score + operation
// tag score, each score the sum of its tags' weights.
runtime::Nat specificity(WfCap cap);

}  // namespace formal::exec
