// Decimal printing of naturals (Nat.reprFast) and its constants, one copy per
// unit (CoreNatRepr<KestraneUnit>, CoreNatRepr<TaggedUrnUnit>).
//
// Constants, each built on first use and kept for the process (persistent):
// System.Platform.numBits (64); Nat.reprArray, the texts "0" to "127" as an
// array of 128 strings, built from the list of the naturals 0 to 127 mapped to
// their texts; the bound 2^numBits. Printing a natural below 128 returns the
// array's shared string and allocates nothing. Thread-safe: the constants are
// persistent and every other object involved belongs to the caller.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "formal/generated/codegen.h"
#include "formal/generated/core_list.h"
#include "formal/generated/unit_tags.h"
#include "formal/runtime/array.h"
#include "formal/runtime/nat.h"

namespace formal::generated {

template <typename Unit>
struct CoreNatRepr {
  // Nat.reprFast: the decimal text of n (consumed).
  static Obj repr_fast(Obj n) {
    if (nat_lt(n, repr_fast_closed_0.get())) {
      Obj text = runtime::array_data(repr_array())[unbox(n)];
      return inc(text);
    }
    if (nat_lt(n, repr_fast_closed_1.get())) {
      std::uint64_t v = is_scalar(n) ? unbox(n) : runtime::big_low_u64(runtime::big_nat_value(n));
      dec(n);
      char digits[20];
      auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      return runtime::tarn_mk_string(std::string_view(digits, end - digits));
    }
    return repr_by_division(n);
  }

  // Nat.reprArray (borrowed, persistent).
  static Obj repr_array() { return repr_array_term.get(); }

  // System.Platform.numBits (a boxed natural).
  static Obj num_bits() { return num_bits_term.get(); }

  // Nat.reprFast closed term 0: the size of Nat.reprArray.
  static inline ClosedTerm repr_fast_closed_0{
      [] { return box(runtime::array_size(repr_array())); }};
  // Nat.reprFast closed term 1: 2 to the power System.Platform.numBits.
  static inline ClosedTerm repr_fast_closed_1{[] {
    std::uint32_t bits = runtime::small_exponent(num_bits(), "Nat.pow");
    runtime::BigInt power(2);
    mpz_pow_ui(power.get(), power.get(), bits);
    return runtime::nat_from_biguint(std::move(power));
  }};
  // Nat.reprArray closed term 0: the naturals 0 to 127 in increasing order,
  // built from 127 down.
  static inline ClosedTerm repr_array_closed_0{[] {
    Obj l = kNil;
    for (std::uint64_t i = 128; i-- > 0;) l = cons(box(i), l);
    return l;
  }};
  // Nat.reprArray closed term 1: that list mapped to the decimal texts, built
  // reversed and turned round by the unit's own list reversal.
  static inline ClosedTerm repr_array_closed_1{[] {
    Obj reversed = kNil;
    for (Obj c = repr_array_closed_0.get(); !is_nil(c); c = tail(c)) {
      reversed = cons(runtime::tarn_mk_string(std::to_string(unbox(head(c)))), reversed);
    }
    if constexpr (Unit::kCarriesReverse) {
      return CoreList<Unit>::reverse(reversed);
    } else {
      return CoreList<Unit>::reverse_aux(reversed, kNil);
    }
  }};
  // Nat.reprArray closed term 2: that list as an array (sharing its strings).
  static inline ClosedTerm repr_array_closed_2{[] {
    std::vector<Obj> texts;
    for (Obj c = repr_array_closed_1.get(); !is_nil(c); c = tail(c)) texts.push_back(inc(head(c)));
    return runtime::array_from_vec(std::move(texts));
  }};
  // Nat.reprArray itself is closed term 2's object.
  static inline ClosedTerm repr_array_term{[] { return repr_array_closed_2.get(); }};
  static inline ClosedTerm num_bits_term{[] { return box(64); }};

 private:
  // The digit function of base-10 printing: 10 to 15 would be 'a' to 'f' and
  // anything larger '*' (base 10 reaches neither).
  static char digit_char(std::uint64_t d) {
    if (d < 10) return static_cast<char>('0' + d);
    if (d < 16) return static_cast<char>('a' + (d - 10));
    return '*';
  }

  // Naturals of 2^64 and above: digits by repeated division, bounded by a
  // fuel of n + 1 steps. n is consumed.
  static Obj repr_by_division(Obj n) {
    std::string digits;  // least significant first
    Obj fuel = nat_add(n, box(1));
    while (!nat_is_zero(fuel)) {
      Obj digit = runtime::tarn_nat_mod(n, box(10));
      Obj rest = runtime::tarn_nat_div(n, box(10));
      dec(n);
      n = rest;
      digits.push_back(digit_char(unbox(digit)));
      if (nat_is_zero(n)) break;
      Obj less = nat_sub(fuel, box(1));
      dec(fuel);
      fuel = less;
    }
    dec(fuel);
    dec(n);
    return runtime::tarn_mk_string(std::string(digits.rbegin(), digits.rend()));
  }
};

extern template struct CoreNatRepr<KestraneUnit>;
extern template struct CoreNatRepr<TaggedUrnUnit>;

}  // namespace formal::generated
