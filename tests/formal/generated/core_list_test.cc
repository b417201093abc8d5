// The list pieces of each unit: loops over a million cells on a small stack,
// reuse of exclusive cells, and the order in which the pairwise decision
// examines its pairs.

#include "formal/generated/core_list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "formal/generated/decisions_fixture.h"
#include "formal/generated/units_fixture.h"
#include "formal/runtime/closure.h"

namespace formal::generated {
namespace {

using runtime::HEARTBEATS;
using testing::CoreTest;
using testing::kMillion;
using testing::kSmallStack;
using testing::list_values;
using testing::range_list;
using testing::run_on_small_stack;

using KList = CoreList<KestraneUnit>;
using TList = CoreList<TaggedUrnUnit>;

class CoreListTest : public CoreTest {};

// A relation closure that records the pairs it is asked about and answers
// with `answer(a, b)`.
struct Recorder {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  bool (*answer)(std::uint64_t, std::uint64_t);
};

Obj recorded_relation(Obj recorder, Obj a, Obj b) {
  auto* r = reinterpret_cast<Recorder*>(unbox(recorder));
  r->pairs.emplace_back(unbox(a), unbox(b));
  return box(r->answer(unbox(a), unbox(b)) ? 1 : 0);
}

Obj relation(Recorder* r) {
  Obj c = runtime::tarn_alloc_closure(reinterpret_cast<void*>(&recorded_relation), 3, 1);
  runtime::closure_fixed(c)[0] = box(reinterpret_cast<std::uint64_t>(r));
  return c;
}

bool less(std::uint64_t a, std::uint64_t b) { return a < b; }

Obj list_of(const std::vector<std::uint64_t>& items) {
  Obj l = kNil;
  for (auto it = items.rbegin(); it != items.rend(); ++it) l = cons(box(*it), l);
  return l;
}

TEST_F(CoreListTest, AMillionCellsUseNoStack) {
  run_on_small_stack(kSmallStack, [] {
    Obj l = range_list(kMillion);
    EXPECT_EQ(KList::length_tr(l), box(kMillion));
    EXPECT_EQ(KList::foldr_sum(l), box(kMillion * (kMillion - 1) / 2));

    // Reversing a fresh list relinks its cells: nothing is allocated.
    std::uint64_t beats = HEARTBEATS;
    l = KList::reverse_aux(l, kNil);
    l = TList::reverse(l);
    EXPECT_EQ(HEARTBEATS, beats);
    EXPECT_EQ(unbox(head(l)), 0u);

    // The recursive definition would descend through every cell before its
    // first comparison; the first pair examined (the last two) ends it here.
    Recorder r{{}, [](std::uint64_t, std::uint64_t) { return false; }};
    EXPECT_FALSE(TList::decidable_pairwise(relation(&r), l));
    EXPECT_EQ(r.pairs,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kMillion - 2, kMillion - 1}}));
  });
}

TEST_F(CoreListTest, SumsAndCountsAreNaturals) {
  Obj big = runtime::into_tarn(testing::pow2(63));
  Obj l = cons(big, cons(runtime::into_tarn(testing::pow2(63)), cons(box(5), kNil)));
  EXPECT_EQ(runtime::facade::take<runtime::Nat>(KList::foldr_sum(l)), testing::pow2(64, 5));
  EXPECT_EQ(KList::length_tr(l), box(3));
  EXPECT_EQ(KList::foldr_sum(kNil), box(0));
  EXPECT_EQ(KList::length_tr(kNil), box(0));
  dec(l);
}

TEST_F(CoreListTest, ReverseAuxMovesOntoTheAccumulatorAndCopiesSharedCells) {
  Obj l = range_list(4);
  Obj shared = inc(l);
  Obj r = KList::reverse_aux(shared, range_list(2, 10));
  EXPECT_EQ(list_values(r), (std::vector<std::uint64_t>{3, 2, 1, 0, 10, 11}));
  EXPECT_EQ(list_values(l), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(runtime::ref_count(l), 1);
  dec(r);
  dec(l);
  EXPECT_EQ(TList::reverse(kNil), kNil);
}

TEST_F(CoreListTest, PairwiseExaminesHeadsFromTheEndBackwards) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::vector<std::uint64_t> items;
    bool holds;
    Pairs pairs;
  };
  const Case cases[] = {
      {{}, true, {}},
      {{1}, true, {}},
      {{1, 2}, true, {{1, 2}}},
      {{1, 2, 3}, true, {{2, 3}, {1, 2}, {1, 3}}},
      {{1, 2, 2}, false, {{2, 2}}},
      {{3, 1, 2}, false, {{1, 2}, {3, 1}}},
      {{2, 3, 1, 4}, false, {{1, 4}, {3, 1}}},
      {{1, 3, 2}, false, {{3, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.items));
    Recorder r{{}, less};
    EXPECT_EQ(TList::decidable_pairwise(relation(&r), list_of(c.items)), c.holds);
    EXPECT_EQ(r.pairs, c.pairs);
  }
}

// A shared list and relation are only read: both keep their other holders'
// references.
TEST_F(CoreListTest, PairwiseLeavesSharedArgumentsAlive) {
  Recorder r{{}, less};
  Obj rel = relation(&r);
  Obj l = list_of({1, 2, 3});
  EXPECT_TRUE(TList::decidable_pairwise(inc(rel), inc(l)));
  EXPECT_EQ(runtime::ref_count(rel), 1);
  EXPECT_EQ(runtime::ref_count(l), 1);
  EXPECT_EQ(list_values(l), (std::vector<std::uint64_t>{1, 2, 3}));
  dec(rel);
  dec(l);
}

}  // namespace
}  // namespace formal::generated
