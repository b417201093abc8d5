// The helpers behind the compiled definitions: list walks as loops (checked on
// a thread with a small stack over a million cells), in-place reuse of
// exclusive cells, copies of shared ones, and constant terms.

#include "formal/generated/codegen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "formal/generated/credit.h"
#include "formal/generated/decisions_fixture.h"
#include "formal/generated/pools.h"

namespace formal::generated {
namespace {

using runtime::HEARTBEATS;
using runtime::live_object_count;
using testing::DecisionsTest;
using testing::kMillion;
using testing::kSmallStack;
using testing::run_on_small_stack;

class CodegenTest : public DecisionsTest {};

// [0, 1, ..., n - 1] as boxed naturals.
Obj range(std::uint64_t n) {
  // Built from the back, because cons puts its element in front. The test reads i before the
  // decrement, so n = 3 conses 2, 1, 0, and n = 0 gives kNil without wrapping the unsigned
  // counter.
  Obj l = kNil;
  for (std::uint64_t i = n; i-- > 0;) l = cons(box(i), l);
  return l;
}

TEST_F(CodegenTest, ListWalksOverAMillionCellsUseNoStack) {
  // The body runs on a thread whose stack is too small for one frame per cell, so a walk that
  // recursed would crash instead of failing a check. That also covers the release of the list at
  // the end.
  run_on_small_stack(kSmallStack, [] {
    Obj l = range(kMillion);
    // This and the queries up to list_any borrow l; the calls that rebuild the list consume it.
    Obj length = list_length(l);
    EXPECT_EQ(length, box(kMillion));
    Obj sum = list_sum_nats(l);
    EXPECT_EQ(sum, box(kMillion * (kMillion - 1) / 2));
    EXPECT_TRUE(list_pairwise_adjacent(l, [](Obj a, Obj b) { return unbox(a) < unbox(b); }));
    // The multiples of 3 from 0 to 999999 number 333334, which is (1000000 + 2) / 3 in whole
    // numbers.
    EXPECT_EQ(list_count(l, [](Obj x) { return unbox(x) % 3 == 0; }), (kMillion + 2) / 3);
    // Only the last element matches, so the search has to walk the whole list.
    EXPECT_TRUE(list_any(l, [](Obj x) { return unbox(x) == kMillion - 1; }));

    // Exclusive cells are reused: map, filter, append and reverse allocate
    // only the appended cell.
    std::uint64_t beats = HEARTBEATS;
    // Each result is assigned back to l because the call consumes its argument and may return the
    // same cells.
    l = list_map(l, [](Obj x) { return box(unbox(x) * 2); });
    // After the doubling the values are 0, 2, ..., 1999998, and half of them are multiples of 4:
    // 0, 4, ..., 1999996. With 1 appended and the order reversed, the list starts 1, 1999996,
    // which is what the checks below expect.
    l = list_filter(l, [](Obj x) { return unbox(x) % 4 == 0; });
    l = list_append_one(l, box(1));
    l = list_reverse(l);
    EXPECT_EQ(HEARTBEATS - beats, 1u);
    EXPECT_EQ(list_length(l), box(kMillion / 2 + 1));
    EXPECT_EQ(unbox(head(l)), 1u);
    EXPECT_EQ(unbox(head(tail(l))), 2 * (kMillion - 2));

    // A shared list is copied and stays as it was.
    Obj shared = inc(l);
    // Only the first cell gains a holder from the inc. The cells behind it still count one each,
    // yet must be copied too, since l reaches them.
    Obj doubled = list_map(shared, [](Obj x) { return box(unbox(x) + 1); });
    EXPECT_EQ(unbox(head(l)), 1u);
    EXPECT_EQ(unbox(head(doubled)), 2u);
    Obj kept = list_filter(inc(l), [](Obj x) { return unbox(x) != 1; });
    Obj reversed = list_reverse(inc(l));
    EXPECT_EQ(unbox(head(reversed)), 0u);
    EXPECT_EQ(list_length(kept), box(kMillion / 2));
    dec(doubled);
    dec(kept);
    dec(reversed);
    dec(l);
  });
}

TEST_F(CodegenTest, WrappersTakeHostSizedListsOnASmallStack) {
  run_on_small_stack(kSmallStack, [] {
    // Hundreds of thousands of registered streams, the target last.
    runtime::List<std::optional<std::string>> streams(300000, std::nullopt);
    // The target follows 299999 empty entries, so the search cannot end early.
    streams.back() = "target";
    EXPECT_EQ(credit::grant_target(std::move(streams), "target"),
              std::optional<std::optional<std::string>>("target"));

    // A chain of hundreds of thousands of names, all of them the one pool.
    pools::State s = pools::state::set_capacity(pools::state::empty(), "all", 0);
    // The repeated name must count once: the pool's active number goes to 1, not 200000. A
    // capacity of 0 does not hold the arrival back.
    runtime::List<std::string> chain(200000, "all");
    // Works on a clone, because s is used again below.
    auto arrival = pools::state::arrive(s.clone(), chain);
    auto* admitted = std::get_if<pools::Arrival::Admitted>(&arrival.value);
    ASSERT_NE(admitted, nullptr);
    EXPECT_EQ(admitted->state.pools.front().active, runtime::Nat(1));

    // Hundreds of thousands of waiters.
    constexpr std::uint64_t kWaiters = 100000;
    s = pools::state::set_capacity(std::move(s), "all", 1);
    // With capacity 1 and one active the pool is full, until the release below frees the place for
    // the first waiter.
    s.pools.front().active = 1;
    for (std::uint64_t t = 0; t < kWaiters; ++t) s.waiters.push_back({t, {"all"}});
    s.next_ticket = kWaiters;
    // The last waiter leaves, so the whole queue is walked. This too runs on a clone, and s keeps
    // all its waiters for the admission.
    EXPECT_EQ(pools::state::leave(s.clone(), kWaiters - 1).waiters.size(), kWaiters - 1);
    s = pools::state::release(std::move(s), {"all"});
    auto next = pools::state::admit_next(std::move(s));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first.ticket, runtime::Nat(0));
    EXPECT_EQ(next->second.waiters.size(), kWaiters - 1);

    // Hundreds of thousands of declared pools.
    runtime::List<std::pair<std::string, runtime::List<std::string>>> declared;
    for (std::uint64_t i = 0; i < 200000; ++i) declared.push_back({"G", {}});
    // The declarations share one name and only the last lists "c", so the lookup must pass all the
    // others. The chain still ends in "all", which is not declared.
    declared.back().second = {"c"};
    EXPECT_EQ(pools::chain("c", std::move(declared)),
              (runtime::List<std::string>{"c", "G", "all"}));
  });
}

TEST_F(CodegenTest, PairwiseAdjacentDecidesAStrictOrder) {
  struct Case {
    std::vector<std::uint64_t> items;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, true},         {{1}, true},        {{1, 2, 3}, true},
      {{1, 2, 2}, false}, {{3, 1, 2}, false}, {{1, 3, 2}, false},
  };
  for (const Case& c : cases) {
    Obj l = kNil;
    // Consing from the last item to the first keeps the order of the case.
    for (auto it = c.items.rbegin(); it != c.items.rend(); ++it) l = cons(box(*it), l);
    int tests = 0;
    bool got = list_pairwise_adjacent(l, [&tests](Obj a, Obj b) {
      ++tests;
      return unbox(a) < unbox(b);
    });
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.items);
    // Comparing neighbours is enough for a transitive order, so {1, 2, 3} takes at most 2 tests
    // where all pairs would take 3. The empty list is set apart because its bound would come out
    // as -1.
    EXPECT_LE(tests, c.items.empty() ? 0 : static_cast<int>(c.items.size()) - 1);
    dec(l);
  }
}

TEST_F(CodegenTest, ListLengthPastTheScalarRangeWouldBeABigNatural) {
  // A list this long cannot be built, so the conversion that makes the length is tested directly.
  // One past the largest scalar is 2^63, which must become a heap object. The take below consumes
  // it.
  Obj n = nat_of_u64(runtime::kMaxSmallNat + 1);
  EXPECT_FALSE(is_scalar(n));
  EXPECT_EQ(runtime::facade::take<runtime::Nat>(n), testing::pow2(63));
  EXPECT_EQ(nat_of_u64(runtime::kMaxSmallNat), box(runtime::kMaxSmallNat));
}

TEST_F(CodegenTest, NaturalTestsAreExactAcrossForms) {
  Obj big = runtime::into_tarn(testing::pow2(64));
  // Equal in value but a separate object from big, so comparing pointers would not pass.
  Obj big2 = runtime::into_tarn(testing::pow2(64));
  Obj bigger = runtime::into_tarn(testing::pow2(64, 1));
  EXPECT_TRUE(nat_eq(big, big2));
  EXPECT_FALSE(nat_eq(big, bigger));
  EXPECT_FALSE(nat_eq(big, box(0)));
  EXPECT_TRUE(nat_le(box(5), big));
  EXPECT_TRUE(nat_lt(big, bigger));
  EXPECT_FALSE(nat_lt(bigger, big));
  // The difference of two big naturals must come back as a scalar when it fits. In the other
  // direction natural subtraction stops at 0.
  Obj diff = nat_sub(bigger, big);
  EXPECT_EQ(diff, box(1));
  EXPECT_EQ(nat_sub(big, bigger), box(0));
  dec(big);
  dec(big2);
  dec(bigger);
}

TEST_F(CodegenTest, WithFieldUpdatesExclusiveCellsAndCopiesSharedOnes) {
  // Tag 4, two object fields and one scalar byte, so the copy below can be checked for all three
  // parts.
  Obj cell = ctor(4, 2, 1);
  set(cell, 0, runtime::tarn_mk_string("kept"));
  set(cell, 1, box(1));
  runtime::ctor_scalars(cell)[0] = 9;

  // The call consumes the cell. With one holder it writes in place.
  Obj same = with_field(cell, 1, box(2));
  EXPECT_EQ(same, cell);
  EXPECT_EQ(get(same, 1), box(2));

  inc(same);
  // One of the two references is consumed, so same is left with a single holder and its old field.
  Obj copy = with_field(same, 1, box(3));
  EXPECT_NE(copy, same);
  EXPECT_EQ(get(same, 1), box(2));
  EXPECT_EQ(get(copy, 1), box(3));
  EXPECT_EQ(get(copy, 0), get(same, 0));  // shared field, one more reference
  EXPECT_EQ(runtime::ref_count(get(same, 0)), 2);
  EXPECT_EQ(runtime::tag_of(copy), 4);
  EXPECT_EQ(runtime::ctor_scalars(copy)[0], 9);

  Obj retagged = retag(copy, 7);
  EXPECT_EQ(retagged, copy);
  EXPECT_EQ(runtime::tag_of(retagged), 7);
  dec(retagged);
  dec(same);
}

TEST_F(CodegenTest, ConstantsAreBuiltOnceAndShared) {
  // The builder does not run yet: the live count taken next still excludes its objects.
  ClosedTerm term([] { return cons(runtime::tarn_mk_string("x"), kNil); });
  std::int64_t before = live_object_count();
  Obj seen[4];
  std::vector<std::thread> threads;
  // Four threads race for the first get(). Each writes a slot of its own, read only after the
  // joins, so the slots need no lock.
  for (Obj& slot : seen) threads.emplace_back([&slot, &term] { slot = term.get(); });
  for (auto& t : threads) t.join();
  for (Obj o : seen) EXPECT_EQ(o, seen[0]);
  EXPECT_EQ(runtime::ref_count(seen[0]), 0);  // persistent
  EXPECT_EQ(runtime::ref_count(head(seen[0])), 0);
  dec(seen[0]);  // count steps leave a persistent value alone
  inc(seen[0]);
  EXPECT_EQ(term.get(), seen[0]);
  // The constant stays for the process: hand its blocks back to the leak
  // check's baseline.
  EXPECT_EQ(live_object_count(), before + 2);
  // The string goes first, since reaching it needs the cell. A dec would free neither of them.
  // They are the two extra live objects, the string and the cons cell.
  runtime::tarn_free_object(head(seen[0]));
  runtime::tarn_free_object(seen[0]);
}

}  // namespace
}  // namespace formal::generated
