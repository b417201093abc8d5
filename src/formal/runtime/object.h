// Tarn objects: the object word, the memory layout of every object kind, the
// reference-count steps, allocation and the per-thread allocation counter.
//
// Object word (`Obj`): a 64-bit word that is either a boxed scalar (lowest bit
// set, value n stored as 2n+1) or the address of an object (8-byte aligned, so
// the lowest bit is 0). The word 0 is neither: it marks an empty slot (thunk
// slots, ref slots, a task's value before the task finishes).
//
// Memory: every object is preceded by a 64-bit size word holding the object's
// size in bytes (header and payload, not counting the size word). The object's
// address is the block address + 8. The first 8 bytes of every object are the
// header: signed 32-bit count, 16-bit zero, 8-bit object-field count, 8-bit kind.
//
// Reference counts, read as a signed 32-bit number:
//   1 .. 2^31-1                    single-threaded, that many owners
//   0                              persistent, never freed
//   -0x60000000 < count <= -1      multi-threaded, -count owners (atomic steps)
//   -0x70000000 < count <= -0x60000000  multi-threaded past the release limit:
//                                  increments still count, never freed
//   -2^31 <= count <= -0x70000000  saturated: neither step changes it
// A single-threaded count of 2^31-1 that is incremented wraps to -2^31 and the
// object becomes permanent.
//
// Ownership: an "owned" argument hands one reference to the callee; a
// "borrowed" one does not. Whoever holds a reference gives it up with
// tarn_dec_ref. Single-threaded objects may be touched by one thread at a time
// only; graphs are marked multi-threaded (tarn_mark_mt) before they are handed
// to another thread, after which every count step is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace formal::runtime {

using Obj = std::uint64_t;

// The empty slot word (never a scalar, never an object address).
constexpr Obj kEmptyObj = 0;

constexpr Obj box(std::uint64_t n) { return (n << 1) | 1; }
constexpr std::uint64_t unbox(Obj o) { return o >> 1; }
constexpr bool is_scalar(Obj o) { return (o & 1) != 0; }
// True for an object address (not a scalar, not the empty word).
constexpr bool is_object(Obj o) { return o != kEmptyObj && !is_scalar(o); }

// Kind tags. Tags 0..kMaxCtorTag are constructors.
constexpr std::uint8_t kMaxCtorTag = 243;
constexpr std::uint8_t kTagPromise = 244;
constexpr std::uint8_t kTagClosure = 245;
constexpr std::uint8_t kTagArray = 246;
constexpr std::uint8_t kTagReserved247 = 247;  // never a valid object
constexpr std::uint8_t kTagScalarArray = 248;
constexpr std::uint8_t kTagString = 249;
constexpr std::uint8_t kTagBigNat = 250;
constexpr std::uint8_t kTagThunk = 251;
constexpr std::uint8_t kTagTask = 252;
constexpr std::uint8_t kTagRef = 253;
constexpr std::uint8_t kTagExternal = 254;
constexpr std::uint8_t kTagReserved255 = 255;  // never a valid object

struct ObjectHeader {
  std::int32_t rc;
  std::uint16_t unused;  // always 0
  std::uint8_t num_objs;
  std::uint8_t tag;
};
static_assert(sizeof(ObjectHeader) == 8);

// Count band limits.
constexpr std::int32_t kRcReleaseLimit = -0x60000000;  // at or below: never freed
constexpr std::int32_t kRcSaturated = -0x70000000;     // at or below: no more steps
constexpr std::int32_t kRcMaxMtMark = 0x60000000;      // marking saturates counts from here on

// ---- Payload layouts (fixed parts; variable parts follow them) ----

// 244: the task object this promise resolves.
struct PromiseObject {
  ObjectHeader header;
  Obj task;
};

// 245: function address, arity, fixed-argument count; the fixed arguments
// (8 bytes each) follow. Size 24 + 8 * fixed.
struct ClosureObject {
  ObjectHeader header;
  void* fn;
  std::uint16_t arity;
  std::uint16_t num_fixed;
  std::uint32_t unused;
};

// 246: size, capacity; capacity element slots follow, the first size in use.
// Size 24 + 8 * capacity.
struct ArrayObject {
  ObjectHeader header;
  std::uint64_t size;
  std::uint64_t capacity;
};

// 248: size, capacity; the element bytes follow. Size 24 + capacity.
struct ScalarArrayObject {
  ObjectHeader header;
  std::uint64_t size;
  std::uint64_t capacity;
};

// 249: size in bytes including the NUL, capacity, length in Unicode scalar
// values; capacity bytes follow (the UTF-8 bytes and a NUL). Size 32 + capacity.
struct StringObject {
  ObjectHeader header;
  std::uint64_t size;
  std::uint64_t capacity;
  std::uint64_t length;
};

// 251: two object slots, each possibly empty, read with acquire ordering.
struct ThunkObject {
  ObjectHeader header;
  Obj slots[2];
};

// 252: the value slot (empty until the task finishes; written once with a
// release store, read with acquire loads) and the task manager's execution
// data, which the task manager owns.
struct TaskObject {
  ObjectHeader header;
  Obj value;
  void* exec_data;
};

// 253: one object slot, possibly empty. Size 16.
struct RefObject {
  ObjectHeader header;
  Obj value;
};

// Called once for every object an external object's data holds.
using ObjVisitor = void (*)(void* ctx, Obj o);

// The class record of external objects: finalize runs once when the object is
// freed; visit reports every Tarn object the data holds (used by marking).
struct ExternalClass {
  void (*finalize)(void* data);
  void (*visit)(void* data, ObjVisitor visitor, void* ctx);
};

// 254: class and opaque data. Size 24.
struct ExternalObject {
  ObjectHeader header;
  const ExternalClass* cls;
  void* data;
};

// ---- Access ----

inline ObjectHeader* header_of(Obj o) { return reinterpret_cast<ObjectHeader*>(o); }
inline std::uint8_t tag_of(Obj o) { return header_of(o)->tag; }
inline std::uint8_t num_objs_of(Obj o) { return header_of(o)->num_objs; }
// The size word before the object.
inline std::uint64_t object_size(Obj o) { return reinterpret_cast<const std::uint64_t*>(o)[-1]; }

template <typename T>
inline T* as(Obj o) {
  return reinterpret_cast<T*>(o);
}

inline std::atomic_ref<std::int32_t> rc_ref(Obj o) {
  return std::atomic_ref<std::int32_t>(header_of(o)->rc);
}
// Plain (relaxed) read and write of the count.
inline std::int32_t ref_count(Obj o) { return rc_ref(o).load(std::memory_order_relaxed); }
inline void set_ref_count(Obj o, std::int32_t rc) {
  rc_ref(o).store(rc, std::memory_order_relaxed);
}

// Writes a fresh header: count 1, the unnamed word 0, field count and tag.
inline void init_header(Obj o, std::uint8_t tag, std::uint8_t num_objs) {
  ObjectHeader* h = header_of(o);
  h->rc = 1;
  h->unused = 0;
  h->num_objs = num_objs;
  h->tag = tag;
}

// Constructor fields and scalar area.
inline Obj* ctor_fields(Obj o) { return reinterpret_cast<Obj*>(o + sizeof(ObjectHeader)); }
inline Obj ctor_get(Obj o, unsigned i) { return ctor_fields(o)[i]; }
inline void ctor_set(Obj o, unsigned i, Obj v) { ctor_fields(o)[i] = v; }
inline unsigned char* ctor_scalars(Obj o) {
  return reinterpret_cast<unsigned char*>(ctor_fields(o) + num_objs_of(o));
}

inline Obj* closure_fixed(Obj o) { return reinterpret_cast<Obj*>(o + sizeof(ClosureObject)); }
inline Obj* array_data(Obj o) { return reinterpret_cast<Obj*>(o + sizeof(ArrayObject)); }
inline unsigned char* scalar_array_data(Obj o) {
  return reinterpret_cast<unsigned char*>(o + sizeof(ScalarArrayObject));
}

// Atomic view of a slot that other threads may write (thunk slots, task values).
inline std::atomic_ref<Obj> slot_ref(Obj& slot) { return std::atomic_ref<Obj>(slot); }

// ---- Reference-count steps (inline fast paths) ----

// Slow half of the decrement: frees the graph when this was the last
// reference (count 1, or a multi-threaded count that reaches 0). Called with a
// count above 1, 0, or at/below the release limit it does nothing.
void tarn_dec_ref_cold(Obj o);

// Increment-by-n step. Scalars, persistent and saturated objects are unchanged.
inline void tarn_inc_ref_n(Obj o, std::uint32_t n) {
  if (is_scalar(o)) return;
  std::int32_t rc = ref_count(o);
  if (rc > 0) {
    // Wraps past 2^31-1 into the saturated band by design.
    set_ref_count(o, static_cast<std::int32_t>(static_cast<std::uint32_t>(rc) + n));
  } else if (rc != 0 && rc > kRcSaturated) {
    rc_ref(o).fetch_sub(static_cast<std::int32_t>(n), std::memory_order_relaxed);
  }
}

inline void tarn_inc_ref(Obj o) { tarn_inc_ref_n(o, 1); }

// Decrement step: gives up one owned reference. Safe from any thread for
// multi-threaded or persistent objects; a single-threaded object only on the
// thread that owns it. The caller must not use o afterwards.
inline void tarn_dec_ref(Obj o) {
  if (is_scalar(o)) return;
  std::int32_t rc = ref_count(o);
  if (rc > 1) {
    set_ref_count(o, rc - 1);
  } else if (rc != 0) {
    tarn_dec_ref_cold(o);
  }
}

// ---- Marking ----

// Converts every object reachable from o to multi-threaded counts. Must finish
// before the graph becomes visible to another thread. An already multi-threaded
// or persistent root returns at once. Waits for the value of any task met.
void tarn_mark_mt(Obj o);

// Sets the count of every object reachable from o to 0 (persistent, never
// freed). Multi-threaded objects are made persistent too.
void tarn_mark_persistent(Obj o);

// ---- Allocation ----

// A new object of size bytes: the size word is written, header and payload are
// uninitialised (the caller writes the header with count 1). Ends the process
// with "out of memory" when the block cannot be obtained.
Obj tarn_alloc_object(std::size_t size);

// Returns o's block without touching its children (a big natural's digits are
// released first). Used after the children were moved elsewhere, and by the
// release walk and the task manager.
void tarn_free_object(Obj o);

// A new constructor object: 8 + 8 * num_objs + scalar_bytes bytes, count 1,
// fields and scalar area for the caller to fill. One heartbeat.
Obj tarn_alloc_ctor(std::uint8_t tag, std::uint8_t num_objs, std::size_t scalar_bytes);

// A new ref object (count 1) holding the owned value. One heartbeat.
Obj alloc_ref(Obj value);

// A new external object (count 1) of class cls over data. One heartbeat.
Obj alloc_external(const ExternalClass* cls, void* data);

// Per-thread count of allocations of constructors, big naturals, refs and
// external objects; 0 when a thread starts. Nothing reads it but tests.
extern thread_local std::uint64_t HEARTBEATS;

// Number of object blocks obtained by tarn_alloc_object and not yet returned,
// over all threads. Tests use it to prove that nothing leaks.
std::int64_t live_object_count();

}  // namespace formal::runtime
