// Nat.reprFast of each unit: the cached texts below 128, machine-word
// printing below 2^64 and repeated division above it; Nat.reprArray.

#include "formal/generated/core_nat_repr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formal/generated/decisions_fixture.h"
#include "formal/generated/units_fixture.h"
#include "formal/runtime/array.h"
#include "formal/runtime/tarn_type.h"

namespace formal::generated {
namespace {

using runtime::BigInt;
using runtime::Nat;
using testing::CoreTest;
using testing::take_text;

// Prints naturals through both units' fast path and checks the constants behind it. One table
// covers the cached texts, machine words and big numbers around each boundary. The other tests
// look at identity and reference counts: a small number returns the cached string itself, a larger
// one a new string owned by the caller. The constants run from a list of naturals to a list of
// texts to the array.
class CoreNatReprTest : public CoreTest {};

// Goes through a big integer so that values past 64 bits can be written; the text must be a valid
// decimal, as the parse result is dereferenced directly.
Obj nat(const char* decimal) {
  return runtime::into_tarn(Nat::from_biguint(*BigInt::parse(decimal)));
}

TEST_F(CoreNatReprTest, PrintsEveryRange) {
  const char* cases[] = {
      "0",
      "7",
      "127",
      "128",
      "9223372036854775807",   // the largest scalar natural
      "9223372036854775808",   // the smallest big natural
      "18446744073709551615",  // 2^64 - 1: still a machine word
      "18446744073709551616",  // 2^64: repeated division
      "18446744073709551620",
      "1000000000000000000000000000000000000000",
  };
  for (const char* decimal : cases) {
    SCOPED_TRACE(decimal);
    EXPECT_EQ(take_text(CoreNatRepr<KestraneUnit>::repr_fast(nat(decimal))), decimal);
    EXPECT_EQ(take_text(CoreNatRepr<TaggedUrnUnit>::repr_fast(nat(decimal))), decimal);
  }
}

// Below 128 the array's own string comes back: nothing is allocated.
TEST_F(CoreNatReprTest, SmallNumbersShareTheCachedTexts) {
  Obj cached = CoreNatRepr<KestraneUnit>::repr_fast(box(127));
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(cached, runtime::array_data(CoreNatRepr<KestraneUnit>::repr_array())[127]);
  EXPECT_EQ(runtime::ref_count(cached), 0);
  EXPECT_EQ(testing::text_of(cached), "127");

  // 128 is the first value past the cached texts, which cover 0 to 127, so this string is new and
  // has one owner.
  Obj fresh = CoreNatRepr<KestraneUnit>::repr_fast(box(128));
  EXPECT_EQ(runtime::ref_count(fresh), 1);
  EXPECT_EQ(take_text(fresh), "128");
}

template <typename Unit>
void check_constants() {
  using R = CoreNatRepr<Unit>;
  EXPECT_EQ(R::num_bits(), box(64));
  EXPECT_EQ(R::repr_fast_closed_0.get(), box(128));
  // take consumes a reference, so one is added first to keep the constant.
  EXPECT_EQ(runtime::facade::take<Nat>(inc(R::repr_fast_closed_1.get())), testing::pow2(64));
  Obj array = R::repr_array();
  EXPECT_EQ(array, R::repr_array_closed_2.get());
  ASSERT_EQ(runtime::array_size(array), 128u);
  Obj list = R::repr_array_closed_1.get();
  for (std::uint64_t i = 0; i < 128; ++i, list = tail(list)) {
    Obj text = runtime::array_data(array)[i];
    EXPECT_EQ(testing::text_of(text), std::to_string(i));
    EXPECT_EQ(text, head(list));  // the array shares the list's strings
    EXPECT_EQ(runtime::ref_count(text), 0);
  }
  // Reaching nil after 128 steps shows that the list has no further entries.
  EXPECT_TRUE(is_nil(list));
  std::vector<std::uint64_t> naturals;
  for (std::uint64_t i = 0; i < 128; ++i) naturals.push_back(i);
  EXPECT_EQ(testing::list_values(R::repr_array_closed_0.get()), naturals);
}

TEST_F(CoreNatReprTest, EachUnitBuildsItsOwnArray) {
  check_constants<KestraneUnit>();
  check_constants<TaggedUrnUnit>();
  EXPECT_NE(CoreNatRepr<KestraneUnit>::repr_array(), CoreNatRepr<TaggedUrnUnit>::repr_array());
}

}  // namespace
}  // namespace formal::generated
