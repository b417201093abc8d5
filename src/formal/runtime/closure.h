// Tarn closures (kind 245) and their application.
//
// A closure holds a compiled function, its arity and the fixed arguments it
// has collected so far (fewer than the arity). It is applied as soon as its
// arguments reach the arity.
//
// Calling convention of a compiled function: it takes arity object words and
// returns one owned word; every argument is owned by the callee. Arity 1 to 16:
// the arguments are separate parameters in order (Obj (*)(Obj, ..., Obj)).
// Arity 17 or more: one parameter, the address of a contiguous block of the
// arity argument words (Obj (*)(Obj*)).
//
// All operations run on the calling thread. A closure whose count is exactly 1
// is exclusively held and may be taken apart (its fixed arguments moved
// instead of counted); shared and multi-threaded closures are never moved
// from. Failures are fatal internal panics: "out of memory", and
// "unreachable code has been reached" for a closure of arity 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formal/runtime/object.h"

namespace formal::runtime {

// The largest arity whose function takes its arguments as separate parameters.
inline constexpr std::size_t kMaxSeparateArgs = 16;

// A new closure (count 1, 24 + 8 * num_fixed bytes) of fn with the given arity;
// the num_fixed fixed-argument slots (closure_fixed) are for the caller to
// fill with owned words. num_fixed must be below arity. No heartbeat.
Obj tarn_alloc_closure(void* fn, std::uint16_t arity, std::uint16_t num_fixed);

// Calls fn with the k words of args following the calling convention above;
// the callee owns them. Returns the function's owned result. k = 0 is the
// internal error "unreachable code has been reached".
Obj curry(void* fn, Obj* args, std::size_t k);

// Applies f (owned) to n >= 1 owned arguments args[0..n). A boxed scalar f
// releases the arguments and is returned unchanged. Exact application calls
// the function; partial application returns a new closure holding the
// arguments; over-application calls the function with what it takes and
// applies its result to the rest. Returns an owned word.
Obj tarn_apply_n(Obj f, const Obj* args, std::size_t n);

// tarn_apply_n with the owned arguments written out: tarn_apply(f, a, b).
template <typename... Args>
Obj tarn_apply(Obj f, Args... args) {
  static_assert(sizeof...(Args) >= 1);
  const Obj block[] = {static_cast<Obj>(args)...};
  return tarn_apply_n(f, block, sizeof...(Args));
}

}  // namespace formal::runtime
