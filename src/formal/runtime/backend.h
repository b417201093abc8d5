// Backend: the object operations that native code uses whenever it holds a
// Tarn object. NativeBackend is the one implementation; it has no state and
// every operation runs on the calling thread.
//
// inc and dec on multi-threaded or persistent objects are safe from any
// thread; a single-threaded object may only be touched by the thread that
// owns it. After dec the caller must not use the object.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formal/runtime/big_int.h"
#include "formal/runtime/nat.h"
#include "formal/runtime/object.h"
#include "formal/runtime/tarn_string.h"

namespace formal::runtime {

template <typename B>
concept Backend = requires(Obj o, std::uint8_t tag, std::uint8_t fields, std::size_t scalars,
                           std::string_view text, const BigInt& big) {
  { B::alloc_ctor(tag, fields, scalars) } -> std::same_as<Obj>;
  { B::inc(o) } -> std::same_as<Obj>;
  { B::dec(o) } -> std::same_as<void>;
  { B::mark_mt(o) } -> std::same_as<void>;
  { B::mk_string(text) } -> std::same_as<Obj>;
  { B::nat_from_big(big) } -> std::same_as<Obj>;
  { B::nat_to_big(o) } -> std::same_as<BigInt>;
};

struct NativeBackend {
  // A new constructor object (count 1, fields and scalar area unset). One heartbeat.
  static Obj alloc_ctor(std::uint8_t tag, std::uint8_t num_objs, std::size_t scalar_bytes) {
    return tarn_alloc_ctor(tag, num_objs, scalar_bytes);
  }
  // Adds one reference; returns o.
  static Obj inc(Obj o) {
    tarn_inc_ref(o);
    return o;
  }
  // Gives up one owned reference; the last one frees the graph.
  static void dec(Obj o) { tarn_dec_ref(o); }
  // Marks the graph multi-threaded (once, before it may travel between threads).
  static void mark_mt(Obj o) { tarn_mark_mt(o); }
  // A new string from valid UTF-8.
  static Obj mk_string(std::string_view bytes) { return tarn_mk_string(bytes); }
  // A Tarn natural from a non-negative integer (borrowed): boxed below 2^63,
  // otherwise a new big natural (one heartbeat).
  static Obj nat_from_big(const BigInt& v) { return nat_from_biguint(BigInt(v)); }
  // The integer of a natural (borrowed).
  static BigInt nat_to_big(Obj o) { return nat_to_biguint(o); }
};

static_assert(Backend<NativeBackend>);

}  // namespace formal::runtime
