/*
 * Builds array objects from native vectors and copies arrays into new blocks. Sizes are checked
 * before allocation, and element references are either moved as raw words or counted again,
 * depending on whether the source is shared.
 */
#include "formal/runtime/array.h"

#include <cstring>

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {
namespace {

// Capacities from here on would need a size word (capacity * 8 + 24) of more
// than 64 bits.
constexpr std::uint64_t kCapacityLimit = (std::uint64_t{1} << 61) - 3;

Obj alloc_array(std::uint64_t size, std::uint64_t capacity) {
  Obj a = tarn_alloc_object(capacity * 8 + sizeof(ArrayObject));
  init_header(a, kTagArray, 0);
  as<ArrayObject>(a)->size = size;
  as<ArrayObject>(a)->capacity = capacity;
  return a;
}

}  // namespace

Obj array_from_vec(std::vector<Obj>&& elems) {
  const std::uint64_t n = elems.size();
  // The block (n * 8 + 32 bytes) must stay within 2^63 - 8 bytes.
  if (n > (std::uint64_t{1} << 60) - 5) tarn_internal_panic_out_of_memory();
  Obj a = alloc_array(n, n);
  if (n != 0) std::memcpy(array_data(a), elems.data(), n * sizeof(Obj));
  std::vector<Obj>().swap(elems);
  return a;
}

Obj tarn_copy_expand_array(Obj a, bool expand) {
  const std::uint64_t size = array_size(a);
  std::uint64_t capacity = array_capacity(a);
  if (expand) {
    // Capacity 0 grows to 2 and 4 grows to 10; adding one first lets an empty array grow at all.
    if (__builtin_add_overflow(capacity, 1, &capacity) ||
        __builtin_mul_overflow(capacity, 2, &capacity)) {
      tarn_internal_panic_overflow();
    }
  }
  if (capacity >= kCapacityLimit) tarn_internal_panic_overflow();
  Obj r = alloc_array(size, capacity);
  Obj* from = array_data(a);
  Obj* to = array_data(r);
  // A sole owner's references move with the copied words, so only the old block is freed.
  if (ref_count(a) == 1) {
    if (size != 0) std::memcpy(to, from, size * sizeof(Obj));
    tarn_free_object(a);
  } else {
    // Elements gain their references before a loses one, because that drop may prove to be the
    // last and release them.
    for (std::uint64_t i = 0; i < size; ++i) {
      tarn_inc_ref(from[i]);
      to[i] = from[i];
    }
    tarn_dec_ref(a);
  }
  return r;
}

}  // namespace formal::runtime
