/*
 * Wraps GMP integers in an owning value type and routes GMP's allocations through handlers that
 * panic instead of returning null. Each constructor except the move installs the handlers before
 * touching GMP, so storage is obtained and freed by the same set. A value holds an initialised mpz
 * until its destructor clears it, even after being moved from.
 */
#include "formal/runtime/big_int.h"

#include <stdlib.h>

#include <climits>
#include <memory>

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {

static_assert(GMP_NUMB_BITS == 64, "limbs are expected to be 64 bits wide");
static_assert(sizeof(unsigned long) == 8, "mpz_*_ui is expected to take 64-bit values");

namespace {

// Requests whose block could never be obtained fail before reaching malloc,
// like every other runtime allocation.
constexpr size_t kMaxRequest = (size_t{1} << 63) - 16;

void* gmp_alloc(size_t n) {
  void* p = n > kMaxRequest ? nullptr : ::malloc(n);
  if (p == nullptr) tarn_internal_panic_out_of_memory();
  return p;
}

void* gmp_realloc(void* old, size_t /*old_size*/, size_t n) {
  void* p = n > kMaxRequest ? nullptr : ::realloc(old, n);
  if (p == nullptr) tarn_internal_panic_out_of_memory();
  return p;
}

void gmp_free(void* p, size_t /*size*/) { ::free(p); }

bool install_hooks() {
  mp_set_memory_functions(gmp_alloc, gmp_realloc, gmp_free);
  return true;
}

// Installed before main as well, so that GMP calls made outside BigInt use the
// hooks too.
[[maybe_unused]] const bool kInstalledAtStart = (ensure_gmp_memory_hooks(), true);

}  // namespace

void ensure_gmp_memory_hooks() {
  // The local static installs once, with concurrent first callers waiting, and also serves a
  // BigInt built during static initialisation before the constant above.
  static const bool installed = install_hooks();
  (void)installed;
}

BigInt::BigInt() {
  ensure_gmp_memory_hooks();
  mpz_init(v_);
}

BigInt::BigInt(std::uint64_t v) {
  ensure_gmp_memory_hooks();
  mpz_init_set_ui(v_, v);
}

BigInt BigInt::from_mpz(mpz_srcptr p) {
  BigInt r;
  mpz_set(r.v_, p);
  return r;
}

std::optional<BigInt> BigInt::parse(std::string_view decimal) {
  std::string_view digits = decimal;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // GMP skips white space inside a number, so text such as 1 2 must be refused before it gets
  // there.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  BigInt r;
  std::string text(decimal);
  if (mpz_set_str(r.v_, text.c_str(), 10) != 0) return std::nullopt;
  return r;
}

BigInt BigInt::power_of_two(unsigned bits) {
  BigInt r;
  mpz_setbit(r.v_, bits);
  return r;
}

BigInt::BigInt(const BigInt& other) {
  ensure_gmp_memory_hooks();
  mpz_init_set(v_, other.v_);
}

BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other) mpz_set(v_, other.v_);
  return *this;
}

// No hook call is needed, as other was itself constructed; the swap leaves it holding the fresh
// zero.
BigInt::BigInt(BigInt&& other) noexcept {
  mpz_init(v_);
  mpz_swap(v_, other.v_);
}

BigInt& BigInt::operator=(BigInt&& other) noexcept {
  if (this != &other) {
    mpz_swap(v_, other.v_);
    mpz_set_ui(other.v_, 0);
  }
  return *this;
}

BigInt::~BigInt() { mpz_clear(v_); }

// The sign is tested separately because mpz_sizeinbase ignores it; 2^64 needs 65 bits and is
// refused.
bool BigInt::fits_u64() const { return sign() >= 0 && mpz_sizeinbase(v_, 2) <= 64; }

// mpz_getlimbn answers 0 for a limb that does not exist, so zero needs no special case; -5 gives
// 5.
std::uint64_t BigInt::low_magnitude_u64() const { return mpz_getlimbn(v_, 0); }

std::string BigInt::to_string() const {
  // The two extra bytes hold a sign and the terminator. The digit count may be one too large, so
  // the text is cut at its real end afterwards.
  std::string out(mpz_sizeinbase(v_, 10) + 2, '\0');
  mpz_get_str(out.data(), 10, v_);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace formal::runtime
