/*
 * Converts between the native Nat and Tarn object words, choosing the small form for every value
 * that fits in 64 bits.
 */
#include "formal/runtime/native_nat.h"

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {

Nat Nat::from_biguint(BigInt v) {
  if (v.sign() < 0) tarn_internal_panic("negative value converted to Nat");
  Nat n;
  if (v.fits_u64()) {
    n.v_ = v.low_magnitude_u64();
  } else {
    n.v_ = std::move(v);
  }
  return n;
}

BigInt Nat::to_biguint() const { return is_small() ? BigInt(small()) : big(); }

std::string Nat::to_string() const {
  return is_small() ? std::to_string(small()) : big().to_string();
}

Obj TarnType<Nat>::into_tarn(Nat n) {
  // Values from 2^63 to 2^64-1 are small as a Nat but take the big-natural path, because boxing
  // shifts left by one and would lose their top bit.
  if (n.is_small() && n.small() <= kMaxSmallNat) return box(n.small());
  return NativeBackend::nat_from_big(n.to_biguint());
}

Nat TarnType<Nat>::from_tarn(Obj o) {
  if (is_scalar(o)) return Nat(unbox(o));
  return Nat::from_biguint(NativeBackend::nat_to_big(o));
}

}  // namespace formal::runtime
