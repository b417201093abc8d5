// The helpers that compiled Tarn definitions are written against: constructor
// cells, field access, the exclusivity test behind in-place updates, natural
// and string tests, options, lists, booleans and closures, and constant terms.
//
// Ownership: an argument documented "owned" hands one reference to the callee,
// a "borrowed" one is only read and must stay alive for the call. Results are
// owned unless documented borrowed.
//
// In-place updates: a cell whose count is exactly 1 is held by the caller
// alone, so changing it cannot be observed by anyone else; the helpers below
// reuse such cells and copy shared ones (the copy takes a reference to each
// field, the shared original loses the caller's reference).
//
// Every walk over a list is a loop: lists may come from the host (hundreds of
// thousands of entries) and must never deepen the call stack.
//
// All of this runs on the calling thread over single-threaded objects, except
// ClosedTerm, whose values are persistent and shared by every thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/nat.h"
#include "formal/runtime/object.h"
#include "formal/runtime/tarn_string.h"

namespace formal::generated {

using runtime::box;
using runtime::is_object;
using runtime::is_scalar;
using runtime::kEmptyObj;
using runtime::Obj;
using runtime::unbox;

// ---- Objects ----

// A new constructor cell (count 1); its fields and scalar area are for the
// caller to fill.
inline Obj ctor(std::uint8_t tag, std::uint8_t num_objs, std::size_t scalar_bytes = 0) {
  return runtime::tarn_alloc_ctor(tag, num_objs, scalar_bytes);
}
// Field i of a constructor cell, borrowed from the cell.
inline Obj get(Obj o, unsigned i) { return runtime::ctor_get(o, i); }
// Stores v (owned) in field i; whatever the field held is not released.
inline void set(Obj o, unsigned i, Obj v) { runtime::ctor_set(o, i, v); }

inline Obj inc(Obj o) {
  runtime::tarn_inc_ref(o);
  return o;
}
inline void dec(Obj o) { runtime::tarn_dec_ref(o); }

// The constructor index of a value: a boxed scalar is its own index.
inline unsigned ctor_tag(Obj o) {
  return is_scalar(o) ? static_cast<unsigned>(unbox(o)) : runtime::tag_of(o);
}

// True when the caller's reference is the only one (persistent and
// multi-threaded objects never are).
inline bool is_exclusive(Obj o) { return is_object(o) && runtime::ref_count(o) == 1; }

inline std::size_t ctor_scalar_bytes(Obj o) {
  return runtime::object_size(o) - sizeof(runtime::ObjectHeader) -
         sizeof(Obj) * runtime::num_objs_of(o);
}

namespace detail {
// A fresh cell with o's tag, fields and scalar bytes, every field but `skip`
// gaining a reference (skip = num_objs copies all). o is not released.
inline Obj copy_cell(Obj o, unsigned skip) {
  unsigned n = runtime::num_objs_of(o);
  std::size_t scalars = ctor_scalar_bytes(o);
  Obj c = ctor(runtime::tag_of(o), static_cast<std::uint8_t>(n), scalars);
  for (unsigned i = 0; i < n; ++i) set(c, i, i == skip ? box(0) : inc(get(o, i)));
  if (scalars != 0) std::memcpy(runtime::ctor_scalars(c), runtime::ctor_scalars(o), scalars);
  return c;
}
}  // namespace detail

// o (owned) as a cell the caller holds alone, with the same contents: o itself
// when it is exclusive, otherwise a copy (and o loses the caller's reference).
inline Obj unshare(Obj o) {
  if (is_exclusive(o)) return o;
  Obj c = detail::copy_cell(o, runtime::num_objs_of(o));
  dec(o);
  return c;
}

// o (owned) with field i replaced by v (owned). In place when o is exclusive
// (the old field value is released), otherwise in a copy.
inline Obj with_field(Obj o, unsigned i, Obj v) {
  if (is_exclusive(o)) {
    dec(get(o, i));
  } else {
    Obj c = detail::copy_cell(o, i);
    dec(o);
    o = c;
  }
  set(o, i, v);
  return o;
}

// o (owned) as constructor `tag` of the same layout: o's own cell retagged
// when it is exclusive, otherwise a retagged copy.
inline Obj retag(Obj o, std::uint8_t tag) {
  o = unshare(o);
  runtime::header_of(o)->tag = tag;
  return o;
}

// Takes field i out of o (owned) and releases the rest of o. When o is
// exclusive its block is freed without touching the field, which keeps the
// reference o held; otherwise the field gains a reference for the caller.
inline Obj take_field(Obj o, unsigned i) {
  Obj f = get(o, i);
  if (is_exclusive(o)) {
    set(o, i, box(0));
    dec(o);
  } else {
    inc(f);
    dec(o);
  }
  return f;
}

// ---- Naturals (borrowed arguments, owned results) ----

// Naturals are canonical: a value that fits below 2^63 is always a boxed
// scalar, so zero is box(0) and a scalar never equals a big natural.
inline bool nat_is_zero(Obj n) { return n == box(0); }

inline Obj nat_of_u64(std::uint64_t v) {
  if (v <= runtime::kMaxSmallNat) return box(v);
  return runtime::nat_from_biguint(runtime::BigInt(v));
}

inline bool nat_eq(Obj a, Obj b) {
  if (a == b) return true;
  if (is_scalar(a) || is_scalar(b)) return false;
  return mpz_cmp(runtime::big_nat_value(a), runtime::big_nat_value(b)) == 0;
}

inline bool nat_le(Obj a, Obj b) {
  if (is_scalar(a) && is_scalar(b)) return unbox(a) <= unbox(b);
  return runtime::tarn_nat_dec_le(a, b) != 0;
}

inline bool nat_lt(Obj a, Obj b) {
  if (is_scalar(a) && is_scalar(b)) return unbox(a) < unbox(b);
  return runtime::tarn_nat_dec_lt(a, b) != 0;
}

inline Obj nat_add(Obj a, Obj b) {
  if (is_scalar(a) && is_scalar(b)) {
    std::uint64_t s = unbox(a) + unbox(b);  // both below 2^63: cannot wrap
    if (s <= runtime::kMaxSmallNat) return box(s);
  }
  return runtime::tarn_nat_add(a, b);
}

inline Obj nat_mul(Obj a, Obj b) {
  if (is_scalar(a) && is_scalar(b)) {
    std::uint64_t p = 0;
    if (!__builtin_mul_overflow(unbox(a), unbox(b), &p) && p <= runtime::kMaxSmallNat) {
      return box(p);
    }
  }
  return runtime::tarn_nat_mul(a, b);
}

// a - b, stopping at 0.
inline Obj nat_sub(Obj a, Obj b) {
  if (is_scalar(a) && is_scalar(b)) return box(unbox(a) >= unbox(b) ? unbox(a) - unbox(b) : 0);
  return runtime::tarn_nat_sub(a, b);
}

// ---- Strings (borrowed) ----

// Byte equality: equal size and equal bytes.
inline bool str_eq(Obj a, Obj b) {
  if (a == b) return true;
  std::uint64_t size = runtime::string_size(a);
  return size == runtime::string_size(b) &&
         std::memcmp(runtime::string_bytes(a), runtime::string_bytes(b), size - 1) == 0;
}

// ---- Options ----

inline constexpr Obj kNone = box(0);

// The present option holding v (owned).
inline Obj some(Obj v) {
  Obj o = ctor(1, 1);
  set(o, 0, v);
  return o;
}

// Equality of two optional strings (borrowed): both absent, or both present
// with byte-equal texts.
inline bool opt_str_eq(Obj a, Obj b) {
  if (is_scalar(a) || is_scalar(b)) return is_scalar(a) && is_scalar(b);
  return str_eq(get(a, 0), get(b, 0));
}

// ---- Lists ----

inline constexpr Obj kNil = box(0);

// A cell holding head and tail (both owned).
inline Obj cons(Obj head, Obj tail) {
  Obj c = ctor(1, 2);
  set(c, 0, head);
  set(c, 1, tail);
  return c;
}
inline bool is_nil(Obj l) { return is_scalar(l); }
inline Obj head(Obj l) { return get(l, 0); }
inline Obj tail(Obj l) { return get(l, 1); }

// The number of cells of l (borrowed), as a natural: a count past 2^63 - 1
// continues as a big natural.
inline Obj list_length(Obj l) {
  std::uint64_t n = 0;
  for (; !is_nil(l); l = tail(l)) ++n;
  return nat_of_u64(n);
}

// Moves each cell of l (owned), front first, onto the front of acc (owned).
// An exclusive cell is relinked in place; a shared one is copied (its head and
// tail gain a reference, the shared cell loses one).
inline Obj list_reverse_aux(Obj l, Obj acc) {
  while (!is_nil(l)) {
    Obj next;
    Obj cell;
    if (is_exclusive(l)) {
      next = tail(l);
      cell = l;
    } else {
      next = inc(tail(l));
      cell = cons(inc(head(l)), kNil);
      dec(l);
    }
    set(cell, 1, acc);
    acc = cell;
    l = next;
  }
  return acc;
}

inline Obj list_reverse(Obj l) { return list_reverse_aux(l, kNil); }

// l (owned) with f applied to every element, order kept. f takes an owned
// element and returns an owned element. Built in reverse, then turned round,
// reusing exclusive cells.
template <typename F>
Obj list_map(Obj l, F&& f) {
  Obj acc = kNil;
  while (!is_nil(l)) {
    Obj h;
    Obj next;
    Obj cell;
    if (is_exclusive(l)) {
      h = head(l);
      next = tail(l);
      cell = l;
    } else {
      h = inc(head(l));
      next = inc(tail(l));
      cell = ctor(1, 2);
      dec(l);
    }
    set(cell, 0, f(h));
    set(cell, 1, acc);
    acc = cell;
    l = next;
  }
  return list_reverse(acc);
}

// The elements of l (owned) for which keep(element borrowed) holds, order
// kept. Built in reverse, then turned round, reusing exclusive cells.
template <typename P>
Obj list_filter(Obj l, P&& keep) {
  Obj acc = kNil;
  while (!is_nil(l)) {
    bool kept = keep(head(l));
    Obj next;
    if (is_exclusive(l)) {
      next = tail(l);
      if (kept) {
        set(l, 1, acc);
        acc = l;
      } else {
        dec(head(l));
        runtime::tarn_free_object(l);
      }
    } else {
      next = inc(tail(l));
      if (kept) acc = cons(inc(head(l)), acc);
      dec(l);
    }
    l = next;
  }
  return list_reverse(acc);
}

// l (owned) with x (owned) appended: reversed, extended at the front and
// turned round again (both reversals reuse the exclusive cells).
inline Obj list_append_one(Obj l, Obj x) { return list_reverse(cons(x, list_reverse(l))); }

// The first cell of l (borrowed) whose head satisfies pred, or kEmptyObj.
template <typename P>
Obj list_find_cell(Obj l, P&& pred) {
  for (; !is_nil(l); l = tail(l)) {
    if (pred(head(l))) return l;
  }
  return kEmptyObj;
}

// The first element of l (borrowed) that satisfies pred (borrowed from l), or
// kEmptyObj.
template <typename P>
Obj list_find(Obj l, P&& pred) {
  Obj cell = list_find_cell(l, pred);
  return cell == kEmptyObj ? kEmptyObj : head(cell);
}

template <typename P>
bool list_any(Obj l, P&& pred) {
  return list_find_cell(l, pred) != kEmptyObj;
}

template <typename P>
std::uint64_t list_count(Obj l, P&& pred) {
  std::uint64_t n = 0;
  for (; !is_nil(l); l = tail(l)) {
    if (pred(head(l))) ++n;
  }
  return n;
}

// True when the list of strings l (borrowed) holds a string byte-equal to s.
inline bool list_contains_str(Obj l, Obj s) {
  return list_any(l, [s](Obj x) { return str_eq(x, s); });
}

// The sum of a list of naturals (borrowed). Addition is associative and
// commutative, so summing front to back gives the right fold's value.
inline Obj list_sum_nats(Obj l) {
  Obj sum = box(0);
  for (; !is_nil(l); l = tail(l)) {
    Obj next = nat_add(sum, head(l));
    dec(sum);
    sum = next;
  }
  return sum;
}

// True when rel(a, b) holds for every pair of neighbours a, b of l (borrowed).
// For a transitive relation (a strict order) this decides rel for every pair
// in which a comes before b, with n - 1 tests instead of n^2 / 2.
template <typename R>
bool list_pairwise_adjacent(Obj l, R&& rel) {
  if (is_nil(l)) return true;
  for (Obj next = tail(l); !is_nil(next); l = next, next = tail(next)) {
    if (!rel(head(l), head(next))) return false;
  }
  return true;
}

// ---- Booleans ----

// A Tarn Bool as a value (closure results): the boxed constructor index,
// false 0 and true 1.
inline Obj box_bool(bool b) { return box(b ? 1 : 0); }
inline bool unbox_bool(Obj o) { return unbox(o) != 0; }

// ---- Closures ----

// A compiled function of arity 2 in the form closures hold it: both arguments
// owned, the result owned.
using Fn2 = Obj (*)(Obj, Obj);

// A new closure (count 1) over fn, of arity 2 and without fixed arguments.
inline Obj closure_2(Fn2 fn) {
  Obj c = runtime::tarn_alloc_object(sizeof(runtime::ClosureObject));
  runtime::init_header(c, runtime::kTagClosure, 0);
  auto* closure = runtime::as<runtime::ClosureObject>(c);
  closure->fn = reinterpret_cast<void*>(fn);
  closure->arity = 2;
  closure->num_fixed = 0;
  closure->unused = 0;
  return c;
}

// The exact application of f (owned), a closure made by closure_2, to a and b
// (owned). A boxed scalar f stands for itself: the arguments are released and
// f is returned. The compiled code here makes no other closures, so any other
// shape is unreachable.
inline Obj apply_closure_2(Obj f, Obj a, Obj b) {
  if (is_scalar(f)) {
    dec(a);
    dec(b);
    return f;
  }
  const auto* closure = runtime::as<runtime::ClosureObject>(f);
  if (runtime::tag_of(f) != runtime::kTagClosure || closure->arity != 2 ||
      closure->num_fixed != 0) {
    runtime::tarn_internal_panic_unreachable();
  }
  Obj r = reinterpret_cast<Fn2>(closure->fn)(a, b);
  // No fixed arguments: freeing an exclusive closure and releasing a shared
  // one are the same step.
  dec(f);
  return r;
}

// ---- Constant terms ----

// A constant of a compiled unit: built by its build function the first time
// it is used, made persistent and kept for the life of the process. get()
// returns it borrowed; count steps ignore persistent objects, so callers may
// also treat it as owned. Thread-safe: concurrent first users wait for one
// build.
class ClosedTerm {
 public:
  using Build = Obj (*)();
  explicit constexpr ClosedTerm(Build build) : build_(build) {}
  ClosedTerm(const ClosedTerm&) = delete;
  ClosedTerm& operator=(const ClosedTerm&) = delete;

  Obj get() {
    Obj v = value_.load(std::memory_order_acquire);
    if (v != kEmptyObj) return v;
    std::call_once(once_, [this] {
      Obj built = build_();
      runtime::tarn_mark_persistent(built);
      value_.store(built, std::memory_order_release);
    });
    return value_.load(std::memory_order_acquire);
  }

 private:
  Build build_;
  std::once_flag once_;
  std::atomic<Obj> value_{kEmptyObj};
};

}  // namespace formal::generated
