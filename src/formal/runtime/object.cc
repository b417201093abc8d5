/*
 * Obtains and returns the malloc blocks behind Tarn objects, and builds the constructor, ref and
 * external kinds on top of them. Each block starts with its size word and the object word points
 * just past it, so freeing steps back 8 bytes to recover malloc's pointer. Live blocks are counted
 * over all threads, heartbeats per thread.
 */
#include "formal/runtime/object.h"

#include <stdlib.h>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/nat.h"

namespace formal::runtime {

thread_local std::uint64_t HEARTBEATS = 0;

namespace {

std::atomic<std::int64_t> g_live_objects{0};

// Largest object size whose block (size + 8) stays within 2^63 - 8 bytes.
constexpr std::size_t kMaxObjectSize = (std::size_t{1} << 63) - 16;

}  // namespace

std::int64_t live_object_count() { return g_live_objects.load(std::memory_order_relaxed); }

Obj tarn_alloc_object(std::size_t size) {
  if (size > kMaxObjectSize) tarn_internal_panic_out_of_memory();
  // malloc's alignment (16) covers the required 8.
  auto* block = static_cast<std::uint64_t*>(::malloc(size + 8));
  if (block == nullptr) tarn_internal_panic_out_of_memory();
  block[0] = size;
  g_live_objects.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<Obj>(block + 1);
}

void tarn_free_object(Obj o) {
  // The tag sits in the block itself, so it is read, and the GMP digits released, before the block
  // goes.
  if (tag_of(o) == kTagBigNat) mpz_clear(as<BigNatObject>(o)->value);
  g_live_objects.fetch_sub(1, std::memory_order_relaxed);
  ::free(reinterpret_cast<std::uint64_t*>(o) - 1);
}

Obj tarn_alloc_ctor(std::uint8_t tag, std::uint8_t num_objs, std::size_t scalar_bytes) {
  std::size_t fixed = sizeof(ObjectHeader) + 8 * std::size_t{num_objs};
  // Comparing with the remainder keeps fixed + scalar_bytes from wrapping. The subtraction cannot
  // underflow, as fixed is at most 8 + 8 * 255 = 2048.
  if (scalar_bytes > kMaxObjectSize - fixed) tarn_internal_panic_out_of_memory();
  Obj o = tarn_alloc_object(fixed + scalar_bytes);
  init_header(o, tag, num_objs);
  ++HEARTBEATS;
  return o;
}

Obj alloc_ref(Obj value) {
  Obj o = tarn_alloc_object(sizeof(RefObject));
  init_header(o, kTagRef, 0);
  as<RefObject>(o)->value = value;
  ++HEARTBEATS;
  return o;
}

Obj alloc_external(const ExternalClass* cls, void* data) {
  Obj o = tarn_alloc_object(sizeof(ExternalObject));
  init_header(o, kTagExternal, 0);
  as<ExternalObject>(o)->cls = cls;
  as<ExternalObject>(o)->data = data;
  ++HEARTBEATS;
  return o;
}

}  // namespace formal::runtime
