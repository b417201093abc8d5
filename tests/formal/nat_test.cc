/*
 * Checks natural-number arithmetic, comparison and conversion across the two forms a value can
 * take: a boxed scalar below 2^63 and a heap object holding a big integer from there up. Table
 * rows give operands and results as decimal text, which is parsed into canonical naturals, run
 * through the runtime and compared both by value and by form. Single tests then cover reference
 * counts, heartbeats and big objects that hold small values. Fatal conversions and allocation
 * failures run in child processes, because they end the process. Each test releases the naturals
 * it makes, since the operations leave their operands with the caller.
 */
#include "formal/runtime/nat.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

// The values cluster around two edges: 2^63, the first natural that is no longer a scalar, and
// 2^64, the first that no longer fits a machine word. They are text because the larger ones have
// no integer literal.
constexpr const char* k2p62 = "4611686018427387904";
constexpr const char* k2p63m1 = "9223372036854775807";
constexpr const char* k2p63 = "9223372036854775808";
constexpr const char* k2p64m2 = "18446744073709551614";
constexpr const char* k2p64m1 = "18446744073709551615";
constexpr const char* k2p64 = "18446744073709551616";
constexpr const char* k2p64p3 = "18446744073709551619";
constexpr const char* k2p65 = "36893488147419103232";
constexpr const char* k2p65m1 = "36893488147419103231";
constexpr const char* k2p128 = "340282366920938463463374607431768211456";

// The parse result is dereferenced unchecked, so the text must be a valid decimal; a leading minus
// is accepted and used below.
BigInt big(const char* decimal) { return *BigInt::parse(decimal); }

// A natural in its canonical form (scalar below 2^63, big natural above).
Obj nat(const char* decimal) { return nat_from_bigint(big(decimal)); }

// Reads either form, so a comparison of text checks the value alone and the form needs its own
// check.
std::string text_of(Obj n) { return nat_to_bigint(n).to_string(); }

class NatTest : public testing::RuntimeTest {};

enum class Op { kAdd, kSub, kMul, kDiv, kMod };

// The expected text serves twice: as the value, and to work out whether the result should be a
// scalar.
struct ArithCase {
  const char* name;
  Op op;
  const char* a;
  const char* b;
  const char* expected;
};

// Test names and failure messages show the case's name.
void PrintTo(const ArithCase& c, std::ostream* os) { *os << c.name; }

class NatArithTest : public testing::RuntimeTest,
                     public ::testing::WithParamInterface<ArithCase> {};

TEST_P(NatArithTest, ResultValueAndForm) {
  const ArithCase& c = GetParam();
  Obj a = nat(c.a);
  Obj b = nat(c.b);
  // Only a placeholder: a scalar owns nothing, so overwriting it leaks nothing.
  Obj r = box(0);
  switch (c.op) {
    case Op::kAdd:
      r = tarn_nat_add(a, b);
      break;
    case Op::kSub:
      r = tarn_nat_sub(a, b);
      break;
    case Op::kMul:
      r = tarn_nat_mul(a, b);
      break;
    case Op::kDiv:
      r = tarn_nat_div(a, b);
      break;
    case Op::kMod:
      r = tarn_nat_mod(a, b);
      break;
  }
  EXPECT_EQ(text_of(r), c.expected);
  // Canonical form: scalar exactly when the value fits below 2^63.
  EXPECT_EQ(is_scalar(r), big(c.expected) <= big(k2p63m1));
  // A scalar has no header to read a tag from, hence the guard.
  if (!is_scalar(r)) {
    EXPECT_EQ(tag_of(r), kTagBigNat);
  }
  tarn_dec_ref(r);
  tarn_dec_ref(a);
  tarn_dec_ref(b);
}

// Rows sit on the edges of the fast paths. 2^32 * 2^31 = 2^63 still fits 64 bits but not a scalar,
// while 2^32 * 2^32 = 2^64 leaves a low word of 0, so a lost upper word would show as 0.
// Subtraction stops at 0, division by zero gives 0, and modulo by zero gives the dividend. Since
// 2^63 leaves 1 modulo 7, 2^64 leaves 2.
INSTANTIATE_TEST_SUITE_P(
    Arithmetic, NatArithTest,
    ::testing::Values(ArithCase{"add_small", Op::kAdd, "5", "7", "12"},
                      ArithCase{"add_zero", Op::kAdd, "0", "0", "0"},
                      ArithCase{"add_leaves_scalar_range", Op::kAdd, k2p63m1, "1", k2p63},
                      ArithCase{"add_two_largest_scalars", Op::kAdd, k2p63m1, k2p63m1, k2p64m2},
                      ArithCase{"add_big_small", Op::kAdd, k2p64, "3", k2p64p3},
                      ArithCase{"add_big_big", Op::kAdd, k2p64, k2p64, k2p65},
                      ArithCase{"sub_small", Op::kSub, "9", "4", "5"},
                      ArithCase{"sub_truncates", Op::kSub, "3", "5", "0"},
                      ArithCase{"sub_back_into_scalar", Op::kSub, k2p63, "1", k2p63m1},
                      ArithCase{"sub_big_to_zero", Op::kSub, k2p64, k2p64, "0"},
                      ArithCase{"sub_big_to_small", Op::kSub, k2p64p3, k2p64, "3"},
                      ArithCase{"sub_small_minus_big", Op::kSub, "1", k2p64, "0"},
                      ArithCase{"sub_stays_big", Op::kSub, k2p65, "1", k2p65m1},
                      ArithCase{"mul_small", Op::kMul, "3", "7", "21"},
                      ArithCase{"mul_reaches_2p63", Op::kMul, "4294967296", "2147483648", k2p63},
                      ArithCase{"mul_upper_word_set", Op::kMul, "4294967296", "4294967296", k2p64},
                      ArithCase{"mul_zero_by_big", Op::kMul, "0", k2p64, "0"},
                      ArithCase{"mul_big_by_zero", Op::kMul, k2p64, "0", "0"},
                      ArithCase{"mul_largest_scalar_by_one", Op::kMul, k2p63m1, "1", k2p63m1},
                      ArithCase{"mul_small_by_zero", Op::kMul, "12", "0", "0"},
                      ArithCase{"mul_big_big", Op::kMul, k2p64, k2p64, k2p128},
                      ArithCase{"div_small", Op::kDiv, "100", "7", "14"},
                      ArithCase{"div_by_zero", Op::kDiv, "7", "0", "0"},
                      ArithCase{"div_big_by_zero", Op::kDiv, k2p64, "0", "0"},
                      ArithCase{"div_stays_big", Op::kDiv, k2p64, "2", k2p63},
                      ArithCase{"div_into_scalar", Op::kDiv, k2p64, "4", k2p62},
                      ArithCase{"div_small_by_big", Op::kDiv, "5", k2p64, "0"},
                      ArithCase{"div_big_by_itself", Op::kDiv, k2p64, k2p64, "1"},
                      ArithCase{"mod_small", Op::kMod, "100", "7", "2"},
                      ArithCase{"mod_by_zero", Op::kMod, "7", "0", "7"},
                      ArithCase{"mod_big_by_small", Op::kMod, k2p64, "7", "2"},
                      ArithCase{"mod_small_by_big", Op::kMod, "5", k2p64, "5"},
                      ArithCase{"mod_big_by_big", Op::kMod, k2p64p3, k2p64, "3"},
                      ArithCase{"mod_largest_u64", Op::kMod, k2p64m1, k2p63, k2p63m1}),
    [](const ::testing::TestParamInfo<ArithCase>& info) { return info.param.name; });

TEST_F(NatTest, ScalarArithmeticAllocatesOnlyWhenLeavingTheScalarRange) {
  // The counter is not reset here, so the checks compare against this starting value.
  std::uint64_t beats = HEARTBEATS;
  Obj r = tarn_nat_mul(box(1u << 20), box(1u << 20));
  EXPECT_EQ(unbox(r), std::uint64_t{1} << 40);
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(HEARTBEATS, beats);
  // The left operand is the largest scalar and costs no heartbeat, so the single extra beat
  // belongs to the sum 2^63.
  Obj b = tarn_nat_add(nat(k2p63m1), box(1));
  EXPECT_EQ(HEARTBEATS, beats + 1);  // one big natural, one heartbeat
  tarn_dec_ref(b);
}

TEST_F(NatTest, ModByZeroReturnsTheBigDividendWithOneMoreReference) {
  Obj a = nat(k2p64);
  Obj r = tarn_nat_mod(a, box(0));
  // Compares the object references, not the values: the dividend itself comes back, and its count
  // of 2 covers both the caller's reference and the result's.
  EXPECT_EQ(r, a);
  EXPECT_EQ(ref_count(a), 2);
  tarn_dec_ref(r);
  tarn_dec_ref(a);
  // alloc_mpz wraps the value without reducing it to a scalar, unlike nat_from_bigint, which turns
  // zero into box(0).
  Obj zero_big = alloc_mpz(BigInt());  // a zero divisor in big form counts as zero
  Obj s = tarn_nat_mod(box(9), zero_big);
  EXPECT_EQ(s, box(9));
  EXPECT_EQ(tarn_nat_div(box(9), zero_big), box(0));
  tarn_dec_ref(zero_big);
}

// The two flags together encode the order: le without lt means equal, both mean less, neither
// means greater.
struct CompareCase {
  const char* name;
  const char* a;
  const char* b;
  bool le;
  bool lt;
};

// Test names and failure messages show the case's name.
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class NatCompareTest : public testing::RuntimeTest,
                       public ::testing::WithParamInterface<CompareCase> {};

TEST_P(NatCompareTest, LeAndLt) {
  const CompareCase& c = GetParam();
  Obj a = nat(c.a);
  Obj b = nat(c.b);
  EXPECT_EQ(tarn_nat_dec_le(a, b), c.le ? 1 : 0);
  EXPECT_EQ(tarn_nat_dec_lt(a, b), c.lt ? 1 : 0);
  tarn_dec_ref(a);
  tarn_dec_ref(b);
}

// Mixed pairs matter most, because a scalar and an object cannot be compared by their raw words.
// 2^63 - 1 against 2^63 is the closest such pair.
INSTANTIATE_TEST_SUITE_P(
    Comparisons, NatCompareTest,
    ::testing::Values(CompareCase{"small_less", "3", "5", true, true},
                      CompareCase{"small_equal", "5", "5", true, false},
                      CompareCase{"small_greater", "6", "5", false, false},
                      CompareCase{"big_vs_small", k2p64, "5", false, false},
                      CompareCase{"small_vs_big", "5", k2p64, true, true},
                      CompareCase{"largest_scalar_vs_smallest_big", k2p63m1, k2p63, true, true},
                      CompareCase{"big_equal", k2p64, k2p64, true, false},
                      CompareCase{"big_less", k2p64, k2p65, true, true},
                      CompareCase{"big_greater", k2p65, k2p64, false, false}),
    [](const ::testing::TestParamInfo<CompareCase>& info) { return info.param.name; });

TEST_F(NatTest, ConversionsKeepTheCanonicalForm) {
  EXPECT_EQ(nat_from_bigint(BigInt()), box(0));
  // The largest scalar; one more, as in the next line, needs an object.
  EXPECT_EQ(nat_from_bigint(big(k2p63m1)), box((std::uint64_t{1} << 63) - 1));
  Obj b = nat_from_bigint(big(k2p63));
  ASSERT_FALSE(is_scalar(b));
  EXPECT_EQ(tag_of(b), kTagBigNat);
  EXPECT_EQ(object_size(b), 8 + sizeof(mpz_t));
  EXPECT_EQ(ref_count(b), 1);
  EXPECT_EQ(nat_to_biguint(b), big(k2p63));
  EXPECT_EQ(nat_to_bigint(box(77)), BigInt(77));
  tarn_dec_ref(b);
  EXPECT_EQ(nat_from_biguint(big(k2p62)), box(std::uint64_t{1} << 62));
  // A big natural holding a small value (never made here) still converts.
  Obj odd = alloc_mpz(BigInt(5));
  EXPECT_EQ(nat_to_biguint(odd), BigInt(5));
  // The sum is reduced to canonical form even though its operand was not: 5 + 1 comes back as the
  // scalar 6.
  EXPECT_EQ(tarn_nat_add(odd, box(1)), box(6));
  tarn_dec_ref(odd);
}

// Negative input follows two's complement: -1 gives all ones, and so does -(2^64 + 1), which is
// also -1 modulo 2^64.
TEST_F(NatTest, BigLowU64IsTheValueModulo2p64) {
  EXPECT_EQ(big_low_u64(BigInt()), 0u);
  EXPECT_EQ(big_low_u64(big(k2p64p3)), 3u);
  EXPECT_EQ(big_low_u64(big(k2p64)), 0u);
  EXPECT_EQ(big_low_u64(big(k2p64m1)), ~std::uint64_t{0});
  EXPECT_EQ(big_low_u64(big("-1")), ~std::uint64_t{0});
  EXPECT_EQ(big_low_u64(big("-18446744073709551617")), ~std::uint64_t{0});
}

TEST_F(NatTest, SmallExponentAcceptsScalarsBelow2p32) {
  EXPECT_EQ(small_exponent(box(0), "Nat.pow"), 0u);
  EXPECT_EQ(small_exponent(box(0xFFFFFFFFu), "Nat.pow"), 0xFFFFFFFFu);
}

// GoogleTest runs suites whose names end in DeathTest before the others, while the process is
// least likely to have extra threads.
class NatDeathTest : public testing::RuntimeTest {};

TEST_F(NatDeathTest, FatalConversions) {
  // This style starts the test binary afresh for each child instead of only forking, so threads in
  // the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is cleared in the child because a set one turns the panic into an abort, and the
  // exit code would not be 1. 2^32 is the first exponent refused.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        small_exponent(box(std::uint64_t{1} << 32), "Nat.pow");
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: Nat.pow exponent is too big\n$");
  // The big form has to be refused by itself: the low word of 2^64 is 0, so truncating it would
  // pass for exponent 0.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        small_exponent(nat(k2p64), "Nat.pow");
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: Nat.pow exponent is too big\n$");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        nat_from_bigint(big("-1"));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: negative value converted to Nat\n$");
  // Built with alloc_mpz because nat_from_bigint would already panic on -5 with the other message.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        nat_to_biguint(alloc_mpz(big("-5")));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: Nat object holds a negative value\n$");
}

TEST_F(NatDeathTest, GmpAllocationFailureIsOutOfMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hooks must be in place before the functions are fetched, or GMP would hand back its
  // defaults and the test would call those.
  ensure_gmp_memory_hooks();
  void* (*alloc)(size_t) = nullptr;
  void* (*realloc)(void*, size_t, size_t) = nullptr;
  mp_get_memory_functions(&alloc, &realloc, nullptr);
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        alloc(std::size_t{1} << 62);
      },
      ::testing::ExitedWithCode(1), "INTERNAL PANIC: out of memory\n$");
  // Covers the growth hook on its own, with a request for the largest size_t value.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        realloc(nullptr, 0, ~std::size_t{0});
      },
      ::testing::ExitedWithCode(1), "INTERNAL PANIC: out of memory\n$");
}

}  // namespace
}  // namespace formal::runtime
