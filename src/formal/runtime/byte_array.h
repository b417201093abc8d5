// Tarn byte arrays (kind 248, element size 1): size, capacity and capacity
// bytes, the first size of them in use.
//
// A byte array owns no objects, so it is released like a leaf. Results are
// owned; arguments are borrowed. Failures are fatal internal panics ("out of
// memory").
#pragma once

#include <cstdint>
#include <string_view>

#include "formal/runtime/object.h"

namespace formal::runtime {

inline std::uint64_t byte_array_size(Obj a) { return as<ScalarArrayObject>(a)->size; }
inline std::uint64_t byte_array_capacity(Obj a) { return as<ScalarArrayObject>(a)->capacity; }
inline std::uint8_t* byte_array_data(Obj a) { return scalar_array_data(a); }
// The bytes in use.
inline std::string_view byte_array_view(Obj a) {
  return {reinterpret_cast<const char*>(scalar_array_data(a)), byte_array_size(a)};
}
// Sets the number of bytes in use; size must not exceed the capacity.
inline void byte_array_set_size(Obj a, std::uint64_t size) {
  as<ScalarArrayObject>(a)->size = size;
}

// A new byte array (count 1) of the given capacity and size 0. No heartbeat.
Obj alloc_byte_array(std::uint64_t capacity);

// A new byte array (count 1) holding a copy of bytes, capacity = size.
Obj byte_array_of(std::string_view bytes);

}  // namespace formal::runtime
