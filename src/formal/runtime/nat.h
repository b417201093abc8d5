// Tarn naturals: boxed scalars below 2^63, big-natural objects (kind 250,
// holding a non-negative GMP integer in place) from 2^63 on. Every operation
// here that produces a natural returns the scalar form whenever the value fits.
//
// Naturals passed in are borrowed; naturals returned are owned. BigInt
// arguments documented as consumed are taken by value (std::move them in).
// Failures are fatal internal panics (see internal_panic.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "formal/runtime/big_int.h"
#include "formal/runtime/object.h"

namespace formal::runtime {

constexpr std::uint64_t kMaxSmallNat = (std::uint64_t{1} << 63) - 1;

// 250: the integer held in place. Size 8 + sizeof(mpz_t).
struct BigNatObject {
  ObjectHeader header;
  mpz_t value;
};

inline mpz_srcptr big_nat_value(Obj o) { return as<BigNatObject>(o)->value; }

// Moves value into a new big-natural object (count 1). One heartbeat. Does not
// check the range: callers pass values of 2^63 or more.
Obj alloc_mpz(BigInt value);

// The low 64 bits of the magnitude (0 for zero), negated in two's complement
// when the integer is negative: the integer modulo 2^64.
std::uint64_t big_low_u64(const BigInt& value);
std::uint64_t big_low_u64(mpz_srcptr value);

// A scalar becomes its value, a big natural a copy of its integer.
BigInt nat_to_bigint(Obj n);
// Same, for use as a natural: a negative big natural is the internal error
// "Nat object holds a negative value".
BigInt nat_to_biguint(Obj n);
// Negative: "negative value converted to Nat"; below 2^63: boxed; otherwise a
// new big natural (one heartbeat).
Obj nat_from_bigint(BigInt value);
Obj nat_from_biguint(BigInt value);

// n as an exponent: n must be a scalar below 2^32, anything else is the
// internal error "<op> exponent is too big".
std::uint32_t small_exponent(Obj n, std::string_view op);

// Truncating natural arithmetic; all arguments borrowed, results owned.
Obj tarn_nat_add(Obj a, Obj b);
Obj tarn_nat_sub(Obj a, Obj b);  // 0 when b > a
Obj tarn_nat_mul(Obj a, Obj b);
Obj tarn_nat_div(Obj a, Obj b);  // 0 when b = 0
Obj tarn_nat_mod(Obj a, Obj b);  // a itself (one more reference) when b = 0
// Booleans as one byte, 0 or 1.
std::uint8_t tarn_nat_dec_le(Obj a, Obj b);
std::uint8_t tarn_nat_dec_lt(Obj a, Obj b);

}  // namespace formal::runtime
