// BigInt: an owned arbitrary-precision integer (GMP mpz), the representation
// behind big naturals and the native Nat's big form.
//
// Every BigInt constructor first makes sure that GMP allocates through the
// runtime's hooks (ensure_gmp_memory_hooks), so a failed GMP allocation ends
// the process with "INTERNAL PANIC: out of memory" instead of GMP's own abort.
// A moved-from BigInt is zero. Not thread-safe per value; distinct values may
// be used on distinct threads.
#pragma once

#include <gmp.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace formal::runtime {

// Points GMP's allocation functions at the runtime's panicking ones. Runs once
// per process; cheap afterwards. Also done by a static initialiser of this
// library, before main.
void ensure_gmp_memory_hooks();

class BigInt {
 public:
  BigInt();  // zero
  explicit BigInt(std::uint64_t v);
  // A copy of the value at p.
  static BigInt from_mpz(mpz_srcptr p);
  // Parses an optionally '-'-signed decimal number; nullopt for anything else.
  static std::optional<BigInt> parse(std::string_view decimal);
  // 2^bits.
  static BigInt power_of_two(unsigned bits);

  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();

  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }

  int sign() const { return mpz_sgn(v_); }
  bool is_zero() const { return sign() == 0; }
  // True when 0 <= value < 2^64.
  bool fits_u64() const;
  // The low 64 bits of the magnitude.
  std::uint64_t low_magnitude_u64() const;
  // Decimal text, with '-' when negative.
  std::string to_string() const;

  friend bool operator==(const BigInt& a, const BigInt& b) { return mpz_cmp(a.v_, b.v_) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    int c = mpz_cmp(a.v_, b.v_);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  mpz_t v_;
};

}  // namespace formal::runtime
