/*
 * Does arithmetic and comparison on naturals held either as a tagged scalar or as an object around
 * a GMP integer. Two scalars are handled in machine words where the result allows it; otherwise
 * the operands become BigInts, GMP computes, and nat_from_bigint converts the result back,
 * choosing the scalar form whenever the value fits in 63 bits.
 */
#include "formal/runtime/nat.h"

#include <string>

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {
namespace {

bool both_scalars(Obj a, Obj b) { return (a & b & 1) != 0; }

// Compares two naturals without copying big values: <0, 0 or >0.
int compare_nats(Obj a, Obj b) {
  if (is_scalar(a)) {
    if (is_scalar(b)) return unbox(a) < unbox(b) ? -1 : (unbox(a) > unbox(b) ? 1 : 0);
    // GMP compares b with a here, so the sign is turned round below: for a = 5 and b = 2^70, c is
    // positive and the result is -1.
    int c = mpz_cmp_ui(big_nat_value(b), unbox(a));
    return c < 0 ? 1 : (c > 0 ? -1 : 0);
  }
  if (is_scalar(b)) return mpz_cmp_ui(big_nat_value(a), unbox(b));
  return mpz_cmp(big_nat_value(a), big_nat_value(b));
}

bool nat_is_zero(Obj n) { return is_scalar(n) ? unbox(n) == 0 : mpz_sgn(big_nat_value(n)) == 0; }

}  // namespace

Obj alloc_mpz(BigInt value) {
  Obj o = tarn_alloc_object(sizeof(BigNatObject));
  init_header(o, kTagBigNat, 0);
  mpz_init(as<BigNatObject>(o)->value);
  // Swapping moves the digits into the object without copying them; it needs both sides
  // initialised, hence the mpz_init.
  mpz_swap(as<BigNatObject>(o)->value, value.get());
  ++HEARTBEATS;
  return o;
}

std::uint64_t big_low_u64(mpz_srcptr value) {
  std::uint64_t low = mpz_getlimbn(value, 0);
  // GMP stores the magnitude, so a negative value is negated modulo 2^64: -1 gives 2^64 - 1.
  return mpz_sgn(value) < 0 ? 0 - low : low;
}

std::uint64_t big_low_u64(const BigInt& value) { return big_low_u64(value.get()); }

BigInt nat_to_bigint(Obj n) {
  if (is_scalar(n)) return BigInt(unbox(n));
  return BigInt::from_mpz(big_nat_value(n));
}

BigInt nat_to_biguint(Obj n) {
  if (is_scalar(n)) return BigInt(unbox(n));
  if (mpz_sgn(big_nat_value(n)) < 0) tarn_internal_panic("Nat object holds a negative value");
  return BigInt::from_mpz(big_nat_value(n));
}

Obj nat_from_bigint(BigInt value) {
  int sign = value.sign();
  if (sign < 0) tarn_internal_panic("negative value converted to Nat");
  if (sign == 0) return box(0);
  // 2^63 - 1 has 63 bits and is boxed, while 2^63 needs 64 and gets an object. The sign is tested
  // earlier because mpz_sizeinbase ignores it.
  if (mpz_sizeinbase(value.get(), 2) <= 63) return box(mpz_getlimbn(value.get(), 0));
  return alloc_mpz(std::move(value));
}

Obj nat_from_biguint(BigInt value) { return nat_from_bigint(std::move(value)); }

std::uint32_t small_exponent(Obj n, std::string_view op) {
  if (!is_scalar(n) || unbox(n) > 0xFFFFFFFFu) {
    tarn_internal_panic(std::string(op) + " exponent is too big");
  }
  return static_cast<std::uint32_t>(unbox(n));
}

Obj tarn_nat_add(Obj a, Obj b) {
  if (both_scalars(a, b)) {
    std::uint64_t s = unbox(a) + unbox(b);  // both below 2^63: no overflow
    if (s <= kMaxSmallNat) return box(s);
    return alloc_mpz(BigInt(s));
  }
  BigInt x = nat_to_bigint(a);
  BigInt y = nat_to_bigint(b);
  mpz_add(x.get(), x.get(), y.get());
  return nat_from_bigint(std::move(x));
}

Obj tarn_nat_sub(Obj a, Obj b) {
  if (both_scalars(a, b)) return unbox(a) >= unbox(b) ? box(unbox(a) - unbox(b)) : box(0);
  // Natural subtraction stops at zero, so 3 - 5 is 0. Without this test a negative difference
  // would reach the panic in nat_from_bigint.
  if (compare_nats(a, b) < 0) return box(0);
  BigInt x = nat_to_bigint(a);
  BigInt y = nat_to_bigint(b);
  mpz_sub(x.get(), x.get(), y.get());
  return nat_from_bigint(std::move(x));
}

Obj tarn_nat_mul(Obj a, Obj b) {
  if (both_scalars(a, b)) {
    if (unbox(a) == 0) return box(0);
    unsigned __int128 p = static_cast<unsigned __int128>(unbox(a)) * unbox(b);
    // The high half has to be tested too: 2^32 * 2^32 is 2^64, whose low half is 0 and would pass
    // as a small product.
    if ((p >> 64) == 0 && static_cast<std::uint64_t>(p) <= kMaxSmallNat) {
      return box(static_cast<std::uint64_t>(p));
    }
  }
  BigInt x = nat_to_bigint(a);
  BigInt y = nat_to_bigint(b);
  mpz_mul(x.get(), x.get(), y.get());
  return nat_from_bigint(std::move(x));
}

Obj tarn_nat_div(Obj a, Obj b) {
  if (both_scalars(a, b)) return unbox(b) == 0 ? box(0) : box(unbox(a) / unbox(b));
  // Division by zero is defined as 0 here and must not reach GMP, which aborts on a zero divisor.
  if (nat_is_zero(b)) return box(0);
  BigInt x = nat_to_bigint(a);
  BigInt y = nat_to_bigint(b);
  mpz_tdiv_q(x.get(), x.get(), y.get());
  return nat_from_bigint(std::move(x));
}

Obj tarn_nat_mod(Obj a, Obj b) {
  // n mod 0 is n. A scalar carries no reference count, so a can be returned as it is.
  if (both_scalars(a, b)) return unbox(b) == 0 ? a : box(unbox(a) % unbox(b));
  if (nat_is_zero(b)) {
    tarn_inc_ref(a);  // the result is owned
    return a;
  }
  BigInt x = nat_to_bigint(a);
  BigInt y = nat_to_bigint(b);
  mpz_tdiv_r(x.get(), x.get(), y.get());
  return nat_from_bigint(std::move(x));
}

std::uint8_t tarn_nat_dec_le(Obj a, Obj b) { return compare_nats(a, b) <= 0 ? 1 : 0; }

std::uint8_t tarn_nat_dec_lt(Obj a, Obj b) { return compare_nats(a, b) < 0 ? 1 : 0; }

}  // namespace formal::runtime
