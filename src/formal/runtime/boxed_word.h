// Boxed unsigned 64-bit words: where a 64-bit unsigned value must travel as
// an object (a closure argument, a panic default), it is a constructor object
// of index 0 with no object fields and 8 scalar bytes holding the value.
#pragma once

#include <cstdint>
#include <cstring>

#include "formal/runtime/object.h"

namespace formal::runtime {

// A new boxed word (count 1). One heartbeat.
inline Obj box_u64(std::uint64_t v) {
  Obj o = tarn_alloc_ctor(0, 0, sizeof v);
  std::memcpy(ctor_scalars(o), &v, sizeof v);
  return o;
}

// The value of a boxed word (borrowed).
inline std::uint64_t unbox_u64(Obj o) {
  std::uint64_t v;
  std::memcpy(&v, ctor_scalars(o), sizeof v);
  return v;
}

}  // namespace formal::runtime
