// The tagged URN unit's compiled definitions on Tarn values: the sortedness test of
// Exec.make, the merge walk and its closure, ownership of every argument, the prepared
// form's multi-threaded mark, long lists on a small stack, and the kestrane unit's copy
// of the refinement agreeing with this unit's.

#include "formal/generated/tagged_urn_definitions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "formal/generated/cap_matching_definitions.h"
#include "formal/generated/codegen.h"
#include "formal/generated/tag_constraint.h"
#include "formal/generated/tagged_urn_exec.h"
#include "formal/generated/tagged_urn_unit.h"
#include "formal/runtime_fixture.h"
#include "support/small_stack.h"

namespace formal::generated {
namespace {

using runtime::into_tarn;
using runtime::live_object_count;
using runtime::ref_count;
using tagged_urn::Constraint;
namespace unit = tagged_urn_unit;

using Tags = runtime::List<std::pair<std::string, Constraint>>;

// Keeps the order and any duplicates it is given, so a test can pass an unsorted list on purpose.
// Each key gets the present constraint, since only the keys matter to these tests.
Tags keys(const std::vector<std::string>& names) {
  Tags tags;
  for (const std::string& k : names) tags.emplace_back(k, Constraint::present());
  return tags;
}

// An owned Exec value built directly (not through exec::make, so single-threaded).
Obj exec_value(std::string prefix, Tags tags) {
  // Exec_make takes over both new objects, so nothing is left to release here. The tags must
  // already be strictly sorted: otherwise the option is a plain scalar with no field to take out.
  // The check below is an EXPECT because an ASSERT can't be used in a function that returns a
  // value.
  Obj option = unit::TaggedUrn_Exec_make(into_tarn(std::move(prefix)), into_tarn(std::move(tags)));
  EXPECT_FALSE(is_scalar(option));
  return take_field(option, 0);
}

class TaggedUrnDefinitionsTest : public runtime::testing::RuntimeTest {
 protected:
  // Runs once before the first test of the suite. Built lazily inside a test, these constants
  // could be counted as objects that the test left behind.
  static void SetUpTestSuite() {
    // The unit's one-time initialiser leaves persistent objects behind.
    formal::tagged_urn_unit::ensure_initialized();
    (void)unit::TaggedUrn_instDecidableSorted_closure();
    (void)unit::TaggedUrn_tagMatchClosed_closure();
    (void)TaggedUrn_tagMatchClosed_closure();
  }
};

TEST_F(TaggedUrnDefinitionsTest, ExecMakeWantsStrictlyIncreasingKeys) {
  struct Case {
    std::vector<std::string> keys;
    bool sorted;
  };
  // Keys are compared byte by byte as unsigned values: "B" is 0x42 and comes before "a" at 0x61,
  // while 0xc3 comes after "z" at 0x7a. Equal neighbours are refused too, so a sorted list has no
  // duplicate keys.
  const Case table[] = {
      {{}, true},
      {{"a"}, true},
      {{"a", "b", "c"}, true},
      {{"a", "ab"}, true},        // a prefix sorts first
      {{"B", "a"}, true},         // bytes, not letters
      {{"z", "\xc3\xa9"}, true},  // bytes compare unsigned
      {{"a", "a"}, false},
      {{"b", "a"}, false},
      {{"ab", "a"}, false},
      {{"a", "b", "d", "c"}, false},  // only the last pair is out of order
      {{"a", "b", "b"}, false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    Obj prefix = runtime::tarn_mk_string("x");
    Obj list = into_tarn(keys(c.keys));
    // The call consumes one reference to each argument. The extra ones taken here keep prefix and
    // list alive, so their addresses can be compared afterwards and they can be released below.
    Obj option = unit::TaggedUrn_Exec_make(inc(prefix), inc(list));
    if (c.sorted) {
      ASSERT_FALSE(is_scalar(option));
      // The Exec holds the very prefix and list it was given.
      EXPECT_EQ(get(get(option, 0), 0), prefix);
      EXPECT_EQ(get(get(option, 0), 1), list);
    } else {
      EXPECT_EQ(option, kNone);
    }
    dec(option);
    dec(prefix);
    dec(list);
    // Checked for each row, so a refused list must have had its arguments released just like an
    // accepted one.
    EXPECT_EQ(live(), 0);
  }
}

TEST_F(TaggedUrnDefinitionsTest, PreparedFormIsMarkedMultiThreaded) {
  auto form = tagged_urn::exec::make("media", keys({"a", "b"}));
  ASSERT_TRUE(form.has_value());
  // A negative count marks a multi-threaded object, and -1 means exactly one reference, the one
  // held by form.
  EXPECT_EQ(ref_count(form->get()), -1);
  Obj tags = get(form->get(), 1);
  EXPECT_LT(ref_count(tags), 0);
  // The head of the list is a key and constraint pair, and field 0 is the key string. The mark
  // must therefore have gone from the form through the list and the pair down to the string.
  EXPECT_LT(ref_count(get(head(tags), 0)), 0);  // and everything it reaches
  EXPECT_FALSE(tagged_urn::exec::make("media", keys({"b", "a"})).has_value());
}

TEST_F(TaggedUrnDefinitionsTest, ConstraintValues) {
  // Constraints without a value are boxed scalars, numbered in one sequence with those that carry
  // a value. The gaps 2, 4 and 5 are left for the kinds that need an object.
  const std::pair<Constraint, Obj> scalars[] = {
      {Constraint::no_constraint(), box(0)},
      {Constraint::any_or_absent(), box(1)},
      {Constraint::present(), box(3)},
      {Constraint::absent(), box(6)},
  };
  for (const auto& [c, value] : scalars) {
    EXPECT_EQ(into_tarn(c), value);
    EXPECT_EQ(runtime::from_tarn<Constraint>(value), c);
  }
  for (const Constraint& c :
       {Constraint::absent_or_not("v"), Constraint::present_not(""), Constraint::exact("A b")}) {
    Obj o = into_tarn(c);
    ASSERT_TRUE(is_object(o));
    // The object's tag must equal the native kind number, because conversion in both directions
    // relies on the two numberings agreeing.
    EXPECT_EQ(runtime::tag_of(o), static_cast<unsigned>(c.kind()));
    EXPECT_EQ(runtime::string_view_of(get(o, 0)), c.value());
    EXPECT_EQ(runtime::from_tarn<Constraint>(o), c);
    dec(o);
  }
}

// Calls seen by the recording closure: the kinds of its two arguments.
std::vector<std::pair<unsigned, unsigned>> recorded;

// Passed as a plain function pointer, so it can't capture anything and records into a global
// instead. It owns both arguments: the tags have to be read before the releases. Tag 5 is the
// exact constraint, which makes the merge fail on demand.
Obj record_and_refuse_exact(Obj a, Obj b) {
  recorded.emplace_back(ctor_tag(a), ctor_tag(b));
  const bool ok = ctor_tag(a) != 5 && ctor_tag(b) != 5;
  dec(a);
  dec(b);
  return box_bool(ok);
}

TEST_F(TaggedUrnDefinitionsTest, MergeWithWalksTheUnionOfKeys) {
  const auto list = [](Tags tags) { return into_tarn(std::move(tags)); };
  recorded.clear();
  EXPECT_TRUE(
      unit::TaggedUrn_mergeWith(closure_2(&record_and_refuse_exact),
                                list({{"a", Constraint::present()}, {"c", Constraint::absent()}}),
                                list({{"b", Constraint::any_or_absent()},
                                      {"c", Constraint::present()},
                                      {"d", Constraint::absent()}})));
  // A key missing on one side is passed as no constraint, 0. Key a gives (3, 0), b gives (0, 1), c
  // is in both lists and gives (6, 3), and d gives (0, 6).
  const std::vector<std::pair<unsigned, unsigned>> walk = {{3, 0}, {0, 1}, {6, 3}, {0, 6}};
  EXPECT_EQ(recorded, walk);

  // The first false ends the walk.
  recorded.clear();
  EXPECT_FALSE(unit::TaggedUrn_mergeWith(
      closure_2(&record_and_refuse_exact),
      list({{"a", Constraint::exact("1")}, {"b", Constraint::present()}}), list({})));
  // Key a is exact, so the closure refuses it. Had the walk gone on to b, there would be a second
  // record.
  EXPECT_EQ(recorded.size(), 1u);
}

TEST_F(TaggedUrnDefinitionsTest, ClosureApplication) {
  // A boxed scalar in place of a closure stands for itself; the arguments go.
  Obj arg = runtime::testing::make_leaf();
  // The leaf is handed over with the call, so the live count of 0 below shows that the arguments
  // are released even though no function runs.
  EXPECT_EQ(apply_closure_2(box(7), arg, box(1)), box(7));
  EXPECT_EQ(live(), 0);
  // The closure constants are built once and persistent.
  Obj sorted = unit::TaggedUrn_instDecidableSorted_closure();
  EXPECT_EQ(sorted, unit::TaggedUrn_instDecidableSorted_closure());
  // A count of 0 marks a persistent object, which reference counting leaves alone. That is why
  // these closures can be passed on without taking a reference first.
  EXPECT_EQ(ref_count(sorted), 0);
  EXPECT_NE(unit::TaggedUrn_tagMatchClosed_closure(), TaggedUrn_tagMatchClosed_closure());
}

// The pattern b wants m absent and a says nothing about m. The open test refuses that because m
// might be there; the closed test reads a missing key as absent and accepts it.
TEST_F(TaggedUrnDefinitionsTest, RefinesBorrowsAndRefinesClosedTakesOver) {
  Obj a = exec_value("x", {{"k", Constraint::exact("v")}});
  Obj b = exec_value("x", {{"k", Constraint::present()}, {"m", Constraint::absent()}});
  EXPECT_FALSE(unit::TaggedUrn_Exec_refines(a, b));  // m: the instance may hold it
  EXPECT_EQ(ref_count(a), 1);
  const std::int64_t both = live();
  // The closed test consumes its arguments, so it gets extra references here; a and b are needed
  // again below.
  EXPECT_TRUE(unit::TaggedUrn_Exec_refinesClosed(inc(a), inc(b)));
  EXPECT_EQ(ref_count(a), 1);
  EXPECT_EQ(ref_count(b), 1);
  EXPECT_EQ(live(), both);
  // Exclusive arguments are freed by the call, on either path.
  EXPECT_TRUE(unit::TaggedUrn_Exec_refinesClosed(a, b));
  // a and b were given away by the call before and must not be used any more. Here the prefixes
  // differ, so the result is false although both tag lists are empty, and the refused arguments
  // must still be freed.
  EXPECT_FALSE(unit::TaggedUrn_Exec_refinesClosed(exec_value("x", {}), exec_value("y", {})));
  EXPECT_EQ(live(), 0);
}

TEST_F(TaggedUrnDefinitionsTest, LongTagListsUseNoStack) {
  // With 100000 entries on a 256 KiB stack there are fewer than three bytes per entry, so any step
  // that recurses once per entry would overflow.
  support::run_on_small_stack(256 * 1024, [] {
    Tags all;
    Tags odds;
    for (int i = 0; i < 100000; ++i) {
      char key[16];
      // Zero padding makes byte order follow the number, as exec::make requires. Without it "k10"
      // would sort before "k9".
      std::snprintf(key, sizeof key, "k%06d", i);
      all.emplace_back(key, Constraint::exact(std::to_string(i)));
      if (i % 2 == 1) odds.emplace_back(key, Constraint::present());
    }
    auto instance = tagged_urn::exec::make("x", std::move(all));
    auto pattern = tagged_urn::exec::make("x", std::move(odds));
    ASSERT_TRUE(instance && pattern);
    // The pattern only asks that the odd keys be present, which exact values satisfy. The reverse
    // fails because the pattern does not promise those values and lacks the even keys.
    EXPECT_TRUE(tagged_urn::exec::refines(*instance, *pattern));
    EXPECT_FALSE(tagged_urn::exec::refines(*pattern, *instance));
    EXPECT_TRUE(tagged_urn::exec::refines_closed(*instance, *pattern));
    EXPECT_TRUE(tagged_urn::exec::equivalent(*instance, *instance));
    EXPECT_TRUE(tagged_urn::exec::comparable(*pattern, *instance));
  });
}

TEST_F(TaggedUrnDefinitionsTest, KestraneCopiesAgreeWithThisUnit) {
  // The fixed seed gives the same forms on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  // Listed in increasing byte order. Keys are visited in this order and may be left out, so each
  // generated list is sorted and exec_value can build it.
  const std::string keys_pool[] = {"a", "ab", "b", "c"};
  const auto random_tags = [&] {
    Tags tags;
    for (const std::string& k : keys_pool) {
      const std::string v = rng() % 2 ? "v" : "w";
      switch (rng() % 7) {
        case 0:
          break;
        case 1:
          tags.emplace_back(k, Constraint::any_or_absent());
          break;
        case 2:
          tags.emplace_back(k, Constraint::absent_or_not(v));
          break;
        case 3:
          tags.emplace_back(k, Constraint::present());
          break;
        case 4:
          tags.emplace_back(k, Constraint::present_not(v));
          break;
        case 5:
          tags.emplace_back(k, Constraint::exact(v));
          break;
        default:
          tags.emplace_back(k, Constraint::absent());
      }
    }
    return tags;
  };
  std::vector<Obj> forms;
  for (int i = 0; i < 40; ++i) forms.push_back(exec_value("x", random_tags()));
  for (Obj a : forms) {
    for (Obj b : forms) {
      const bool open = unit::TaggedUrn_Exec_refines(a, b);
      // This copy takes prefix and tags as separate borrowed arguments, while the other takes
      // whole Exec values.
      ASSERT_EQ(open, TaggedUrn_Exec_refines(get(a, 0), get(a, 1), get(b, 0), get(b, 1)));
      // Only the tag lists are merged here, without a prefix test. That still equals the full
      // closed refinement because all forms share the prefix "x". The merge consumes the lists,
      // hence the extra references.
      const bool closed =
          TaggedUrn_mergeWith(TaggedUrn_tagMatchClosed_closure(), inc(get(a, 1)), inc(get(b, 1)));
      ASSERT_EQ(closed, unit::TaggedUrn_Exec_refinesClosed(inc(a), inc(b)));
    }
  }
  for (Obj f : forms) dec(f);
}

}  // namespace
}  // namespace formal::generated
