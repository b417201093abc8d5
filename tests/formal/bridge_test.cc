// The native bridge: Backend operations, TarnType conversions, Nat, List,
// facade::take and TarnRef.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formal/runtime/backend.h"
#include "formal/runtime/facade.h"
#include "formal/runtime/native_nat.h"
#include "formal/runtime/tarn_ref.h"
#include "formal/runtime/tarn_type.h"
#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

using B = NativeBackend;
using OptText = std::optional<std::string>;

class BridgeTest : public testing::RuntimeTest {};

TEST_F(BridgeTest, AllocCtorWritesTheHeaderAndCountsAHeartbeat) {
  std::uint64_t beats = HEARTBEATS;
  Obj o = B::alloc_ctor(5, 2, 16);
  EXPECT_EQ(HEARTBEATS, beats + 1);
  // 8 bytes of header, two object fields of 8 bytes each and 16 bytes of scalar data make 40.
  EXPECT_EQ(object_size(o), 8u + 16 + 16);
  EXPECT_EQ(ref_count(o), 1);
  EXPECT_EQ(header_of(o)->unused, 0);
  EXPECT_EQ(num_objs_of(o), 2);
  EXPECT_EQ(tag_of(o), 5);
  // Both fields need a value before the release, because freeing a constructor object also
  // releases its fields.
  ctor_set(o, 0, box(1));
  ctor_set(o, 1, box(2));
  B::dec(o);
}

TEST_F(BridgeTest, IncAndDecFollowTheCountSteps) {
  EXPECT_EQ(B::inc(box(7)), box(7));
  B::dec(box(7));
  EXPECT_EQ(live(), 0);

  Obj p = B::alloc_ctor(0, 0, 0);
  // A count of 0 takes the object out of counting: inc and dec leave it alone, even two decs in a
  // row, so it has to be freed by hand below.
  set_ref_count(p, 0);
  EXPECT_EQ(B::inc(p), p);
  B::dec(p);
  B::dec(p);
  EXPECT_EQ(ref_count(p), 0);
  tarn_free_object(p);

  Obj o = B::alloc_ctor(0, 0, 0);
  B::inc(o);
  EXPECT_EQ(ref_count(o), 2);
  // Marking turns the count negative, with the number of owners as its magnitude. inc then moves
  // it down from -2 to -3, and three decs bring it to zero and free the object.
  B::mark_mt(o);
  EXPECT_EQ(ref_count(o), -2);
  B::inc(o);
  EXPECT_EQ(ref_count(o), -3);
  B::dec(o);
  B::dec(o);
  B::dec(o);
  EXPECT_EQ(live(), 0);
}

TEST_F(BridgeTest, TextRoundTrip) {
  for (std::string text : {std::string(""), std::string("abc"), std::string("h\xC3\xA9")}) {
    Obj o = into_tarn(text);
    EXPECT_EQ(string_view_of(o), text);
    // from_tarn only borrows o, so the reference from into_tarn must still be released.
    EXPECT_EQ(from_tarn<std::string>(o), text);
    B::dec(o);
    EXPECT_EQ(live(), 0);
  }
}

TEST_F(BridgeTest, InvalidNativeTextIsRepairedOnTheWayIn) {
  // The literal is split because b is a hex digit and would otherwise become part of the \xFF
  // escape.
  Obj o =
      into_tarn(std::string("a\xFF"
                            "b"));
  EXPECT_EQ(string_view_of(o),
            "a\xEF\xBF\xBD"
            "b");
  // The length counts code points, not bytes: a, U+FFFD and b make 3, although the text takes 5
  // bytes.
  EXPECT_EQ(string_length(o), 3u);
  B::dec(o);
}

TEST_F(BridgeTest, EmptyListIsBoxedZero) {
  EXPECT_EQ(into_tarn(List<std::string>{}), box(0));
  EXPECT_TRUE(from_tarn<List<std::string>>(box(0)).empty());
  EXPECT_EQ(live(), 0);
}

TEST_F(BridgeTest, ListOfTextsKeepsItsOrder) {
  std::uint64_t beats = HEARTBEATS;
  Obj o = into_tarn(List<std::string>{"one", "two", "three"});
  EXPECT_EQ(HEARTBEATS, beats + 3);  // one per cell; strings do not count
  Obj cell = o;
  for (const char* expected : {"one", "two", "three"}) {
    ASSERT_FALSE(is_scalar(cell));
    // A cell has tag 1 and two fields, the element and the rest of the list; the last cell's rest
    // is box(0).
    EXPECT_EQ(tag_of(cell), 1);
    EXPECT_EQ(num_objs_of(cell), 2);
    EXPECT_EQ(string_view_of(ctor_get(cell, 0)), expected);
    cell = ctor_get(cell, 1);
  }
  EXPECT_EQ(cell, box(0));
  EXPECT_EQ(from_tarn<List<std::string>>(o), (List<std::string>{"one", "two", "three"}));
  // Three cells and three strings are still alive, since reading the list back did not consume it.
  EXPECT_EQ(live(), 6);
  B::dec(o);
}

TEST_F(BridgeTest, ListOfOptionalTexts) {
  Obj o = into_tarn(List<OptText>{std::nullopt, std::string(""), std::string("x")});
  EXPECT_EQ(ctor_get(o, 0), box(0));
  // Field 1 of o is the second cell, and field 0 of that cell is its element. A present optional
  // is an object with tag 1 and one field, while an absent one is box(0).
  Obj present = ctor_get(ctor_get(o, 1), 0);
  EXPECT_EQ(tag_of(present), 1);
  EXPECT_EQ(num_objs_of(present), 1);
  Obj empty_text = ctor_get(present, 0);
  EXPECT_EQ(tag_of(empty_text), kTagString);
  // The size includes the terminating NUL, so empty text is still a real string object and cannot
  // be confused with an absent one.
  EXPECT_EQ(string_size(empty_text), 1u);
  EXPECT_EQ(from_tarn<List<OptText>>(o),
            (List<OptText>{std::nullopt, std::string(""), std::string("x")}));
  B::dec(o);
}

TEST_F(BridgeTest, ListOfPairsOfTextAndListOfText) {
  using Entry = std::pair<std::string, List<std::string>>;
  // The middle entry has an empty list, so a box(0) also occurs as the second field of a pair.
  List<Entry> value = {{"a", {"1", "2"}}, {"b", {}}, {"c", {"3"}}};
  Obj o = into_tarn(value);
  Obj pair = ctor_get(o, 0);
  EXPECT_EQ(tag_of(pair), 0);
  EXPECT_EQ(num_objs_of(pair), 2);
  EXPECT_EQ(string_view_of(ctor_get(pair, 0)), "a");
  EXPECT_EQ(from_tarn<List<Entry>>(o), value);
  B::dec(o);
}

TEST_F(BridgeTest, NatConversionsChooseTheForm) {
  // 2^63 - 1 is the largest number that fits in a boxed scalar; 2^63 already needs a big-number
  // object.
  const std::uint64_t max_scalar = (std::uint64_t{1} << 63) - 1;
  Obj s = into_tarn(Nat(max_scalar));
  EXPECT_EQ(s, box(max_scalar));

  Obj b = into_tarn(Nat(std::uint64_t{1} << 63));
  ASSERT_FALSE(is_scalar(b));
  EXPECT_EQ(tag_of(b), kTagBigNat);
  EXPECT_EQ(from_tarn<Nat>(b), Nat(std::uint64_t{1} << 63));
  B::dec(b);

  // The native border lies higher than the boxed one: 2^64 - 1 is a big-number object in the
  // runtime but comes back as a small Nat.
  Obj m = into_tarn(Nat(~std::uint64_t{0}));
  Nat back = from_tarn<Nat>(m);
  EXPECT_TRUE(back.is_small());
  EXPECT_EQ(back.small(), ~std::uint64_t{0});
  B::dec(m);

  Nat two_64 = Nat::from_biguint(BigInt::power_of_two(64));
  EXPECT_FALSE(two_64.is_small());
  Obj t = into_tarn(two_64);
  Nat t_back = from_tarn<Nat>(t);
  EXPECT_FALSE(t_back.is_small());
  EXPECT_EQ(t_back, two_64);
  B::dec(t);

  // from_biguint picks the small form whenever the value fits 64 bits, whatever type it came from,
  // and that includes zero.
  EXPECT_TRUE(Nat::from_biguint(BigInt()).is_small());
  EXPECT_TRUE(Nat::from_biguint(BigInt(~std::uint64_t{0})).is_small());
}

TEST_F(BridgeTest, NatTextIsDecimal) {
  EXPECT_EQ(Nat(0).to_string(), "0");
  EXPECT_EQ(Nat(~std::uint64_t{0}).to_string(), "18446744073709551615");
  EXPECT_EQ(Nat::from_biguint(BigInt::power_of_two(64)).to_string(), "18446744073709551616");
  // This is the text that gtest shows for a Nat in a failed comparison.
  EXPECT_EQ(::testing::PrintToString(Nat(42)), "42");
}

TEST_F(BridgeTest, SmallNatsNeverAllocate) {
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, (std::uint64_t{1} << 63) - 1}) {
    Obj o = into_tarn(Nat(v));
    EXPECT_TRUE(is_scalar(o));
    EXPECT_EQ(from_tarn<Nat>(o), Nat(v));
  }
  EXPECT_EQ(live(), 0);
}

TEST_F(BridgeTest, BackendNatFromBigBorrowsItsArgument) {
  BigInt v = BigInt::power_of_two(100);
  Obj o = B::nat_from_big(v);
  EXPECT_EQ(v, BigInt::power_of_two(100));
  EXPECT_EQ(B::nat_to_big(o), v);
  B::dec(o);
  // A BigInt argument does not force the big form: 12 still becomes a scalar.
  EXPECT_EQ(B::nat_from_big(BigInt(12)), box(12));
}

TEST_F(BridgeTest, TakeOptionalOptionalText) {
  using facade::OptionalOptionalText;
  EXPECT_EQ(facade::take<OptionalOptionalText>(box(0)), std::nullopt);

  // The outer optional is present and the inner one absent. The expected value wraps an empty
  // std::optional<std::string> explicitly, because a plain nullopt would mean that the outer one
  // is absent.
  Obj present_absent = B::alloc_ctor(1, 1, 0);
  ctor_set(present_absent, 0, box(0));
  EXPECT_EQ(facade::take<OptionalOptionalText>(present_absent),
            OptionalOptionalText(std::optional<std::string>()));

  Obj inner = B::alloc_ctor(1, 1, 0);
  ctor_set(inner, 0, B::mk_string("target"));
  Obj outer = B::alloc_ctor(1, 1, 0);
  // outer now owns the only reference to inner, which owns the string, so consuming outer is
  // enough to free all three.
  ctor_set(outer, 0, inner);
  EXPECT_EQ(facade::take<OptionalOptionalText>(outer),
            OptionalOptionalText(std::optional<std::string>("target")));
  // take released the whole value (checked by the fixture).
}

TEST_F(BridgeTest, TarnRefCopiesIncrementAndDropsDecrement) {
  // adopt takes over the reference that mk_string returned without adding one. o is a bare pointer
  // for watching the count and owns nothing.
  TarnRef a = TarnRef::adopt(B::mk_string("held"));
  Obj o = a.get();
  {
    TarnRef b = a;
    EXPECT_EQ(ref_count(o), 2);
    TarnRef c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(ref_count(o), 2);
    // share, unlike adopt, takes a reference of its own, which raises the count from 2 to 3.
    TarnRef d = TarnRef::share(o);
    EXPECT_EQ(ref_count(o), 3);
    d = c;  // same object: count unchanged overall
    EXPECT_EQ(ref_count(o), 3);
  }
  // c and d gave back their references at the end of the block; b had none left to give.
  EXPECT_EQ(ref_count(o), 1);
  TarnRef empty;
  // Assigning an empty reference drops the last count and frees the string, so o must not be used
  // from here on.
  a = empty;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(live(), 0);
  TarnRef e = TarnRef::adopt(B::mk_string("x"));
  // release hands the reference to the caller, so the destructor of e does nothing and raw needs
  // its own dec.
  Obj raw = e.release();
  EXPECT_TRUE(e.empty());
  B::dec(raw);
}

TEST_F(BridgeTest, MarkedTarnRefLivesOnAnyThread) {
  TarnRef list = TarnRef::adopt(into_tarn(List<std::string>{"a", "b", "c"}));
  // The marking has to come before the threads start, because from then on they change the same
  // count at the same time.
  list.mark_mt();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The capture copies list on this thread, so each thread starts with a reference of its own
    // and does not depend on list.
    threads.emplace_back([copy = list] {
      for (int i = 0; i < 10000; ++i) {
        TarnRef again = copy;
        EXPECT_EQ(from_tarn<List<std::string>>(again.get()).size(), 3u);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The threads' references are gone after the joins. One owner remains, and the count keeps its
  // negative multi-threaded form.
  EXPECT_EQ(ref_count(list.get()), -1);
  list.reset();
  EXPECT_EQ(live(), 0);
}

class BridgeDeathTest : public testing::RuntimeTest {};

TEST_F(BridgeDeathTest, UnknownConstructorTagIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The tag and the type name passed in must both appear in the message.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        invalid_constructor_tag(7, "Kestrane.Trevik.Credit.Gate");
      },
      ::testing::ExitedWithCode(1),
      "^INTERNAL PANIC: invalid constructor tag 7 for Kestrane.Trevik.Credit.Gate\n$");
}

TEST_F(BridgeDeathTest, NegativeNatIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // BigInt can be negative and Nat cannot, so the conversion stops the process instead of wrapping
  // -3 to a huge number.
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        Nat::from_biguint(*BigInt::parse("-3"));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: negative value converted to Nat\n$");
}

}  // namespace
}  // namespace formal::runtime
