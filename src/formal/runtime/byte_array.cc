#include "formal/runtime/byte_array.h"

#include <cstring>

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {

Obj alloc_byte_array(std::uint64_t capacity) {
  // tarn_alloc_object refuses blocks beyond its limit; this keeps the sum from
  // wrapping first.
  if (capacity > (std::uint64_t{1} << 63)) tarn_internal_panic_out_of_memory();
  Obj a = tarn_alloc_object(sizeof(ScalarArrayObject) + capacity);
  init_header(a, kTagScalarArray, 0);
  as<ScalarArrayObject>(a)->size = 0;
  as<ScalarArrayObject>(a)->capacity = capacity;
  return a;
}

Obj byte_array_of(std::string_view bytes) {
  Obj a = alloc_byte_array(bytes.size());
  if (!bytes.empty()) std::memcpy(byte_array_data(a), bytes.data(), bytes.size());
  byte_array_set_size(a, bytes.size());
  return a;
}

}  // namespace formal::runtime
