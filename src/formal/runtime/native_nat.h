// Nat: the native natural number, small (an unsigned 64-bit value) or big (a
// non-negative integer that does not fit in 64 bits). Values that fit in 64
// bits are always small, so equal values compare equal. The text form is the
// decimal number.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "formal/runtime/big_int.h"
#include "formal/runtime/tarn_type.h"

namespace formal::runtime {

class Nat {
 public:
  Nat() : v_(std::uint64_t{0}) {}
  Nat(std::uint64_t v) : v_(v) {}  // NOLINT: naturals convert implicitly

  // Small when the value has at most one 64-bit digit (zero included), big
  // otherwise. A negative value is the internal panic "negative value
  // converted to Nat".
  static Nat from_biguint(BigInt v);

  bool is_small() const { return std::holds_alternative<std::uint64_t>(v_); }
  std::uint64_t small() const { return std::get<std::uint64_t>(v_); }
  const BigInt& big() const { return std::get<BigInt>(v_); }
  // The value as an integer, whatever the form.
  BigInt to_biguint() const;

  std::string to_string() const;

  friend bool operator==(const Nat& a, const Nat& b) { return a.v_ == b.v_; }
  friend std::ostream& operator<<(std::ostream& os, const Nat& n) { return os << n.to_string(); }

 private:
  std::variant<std::uint64_t, BigInt> v_;
};

template <>
struct TarnType<Nat> {
  static Obj into_tarn(Nat n);
  static Nat from_tarn(Obj o);
};

}  // namespace formal::runtime
