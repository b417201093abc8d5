// Tarn arrays (kind 246): size, capacity and capacity element slots, the
// first size of them in use. The array owns its elements.
//
// Arrays are made from native vectors and grown by copying into a larger
// block; an exclusively held array (count exactly 1) gives its elements up by
// moving them, a shared one is copied with one more reference per element.
// No heartbeat is counted. Failures are fatal internal panics: "out of memory"
// and "integer overflow in runtime computation".
#pragma once

#include <cstdint>
#include <vector>

#include "formal/runtime/object.h"

namespace formal::runtime {

inline std::uint64_t array_size(Obj a) { return as<ArrayObject>(a)->size; }
inline std::uint64_t array_capacity(Obj a) { return as<ArrayObject>(a)->capacity; }

// A new array (count 1, size = capacity = elems.size()) that takes over the
// owned elements; the vector is left empty with its storage released.
Obj array_from_vec(std::vector<Obj>&& elems);

// A new array (count 1) with a's elements, a owned. expand asks for capacity
// (capacity + 1) * 2; otherwise the capacity stays. a is freed (exclusively
// held) or loses one reference (shared).
Obj tarn_copy_expand_array(Obj a, bool expand);

}  // namespace formal::runtime
