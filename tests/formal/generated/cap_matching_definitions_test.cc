// The kestrane unit's cap matching definitions on Tarn values: the queries a pattern and
// a request pose (reusing the cap's cell when they can), the sides, the score, and the
// ownership of each argument. The decision tables through cap URNs are in the urn tests.

#include "formal/generated/cap_matching_definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "formal/generated/cap_matching.h"
#include "formal/generated/codegen.h"
#include "formal/generated/kestrane_unit.h"
#include "formal/generated/tag_constraint.h"
#include "formal/generated/tagged_urn_exec.h"
#include "formal/generated/tagged_urn_unit.h"
#include "formal/runtime_fixture.h"

namespace formal::generated {
namespace {

using exec::WfCap;
using runtime::into_tarn;
using runtime::ref_count;
using runtime::TarnRef;
using tagged_urn::Constraint;

using Tags = runtime::List<std::pair<std::string, Constraint>>;

// A make that yields nothing is recorded as a non-fatal failure and gives back a default TarnRef,
// so the calling test goes on and may fail again further down.
TarnRef form(std::string prefix, Tags tags) {
  auto made = tagged_urn::exec::make(std::move(prefix), std::move(tags));
  EXPECT_TRUE(made.has_value());
  return made ? std::move(*made) : TarnRef();
}

TarnRef media(Tags tags) { return form("media", std::move(tags)); }

// Const, so a call copies it into the by-value parameter, and one list can serve many forms.
const Tags kNoTags;

// An owned cap value.
Obj cap_value(const TarnRef& in, const TarnRef& out, const TarnRef& tags, std::uint8_t effect) {
  // The caller's TarnRefs keep their own references, which is why the tests can compare fields
  // with in.get() after the cap cell is gone. The cell itself belongs to the caller, to release
  // with dec or hand to a consuming call.
  return into_tarn(WfCap{in, out, tags, effect});
}

class CapMatchingDefinitionsTest : public runtime::testing::RuntimeTest {
 protected:
  // Runs once before the first test, so what is built on first use already exists when a test body
  // starts and is not counted as made by it.
  static void SetUpTestSuite() {
    // The units' one-time initialisers leave persistent objects behind.
    formal::kestrane_unit::ensure_initialized();
    // The results of the calls that follow are dropped. They are made only for what their first
    // run builds.
    formal::tagged_urn_unit::ensure_initialized();
    (void)Kestrane_mediaTop();
    (void)TaggedUrn_tagMatchClosed_closure();
    (void)tagged_urn::exec::make("x", {});
  }
};

// Both calls must give the same pointer. A count of 0 marks a persistent object, so no test has to
// release it. The value is the prefix "media" with an empty tag list.
TEST_F(CapMatchingDefinitionsTest, MediaTopIsAPersistentConstant) {
  Obj top = Kestrane_mediaTop();
  EXPECT_EQ(top, Kestrane_mediaTop());
  EXPECT_EQ(ref_count(top), 0);
  EXPECT_EQ(runtime::string_view_of(get(top, 0)), "media");
  EXPECT_TRUE(is_nil(get(top, 1)));
}

TEST_F(CapMatchingDefinitionsTest, PatternQueryTakesOverTheCapCell) {
  const TarnRef in = media({{"text", Constraint::present()}});
  const TarnRef specific = media({{"json", Constraint::present()}});
  const TarnRef top = media({{"x", Constraint::any_or_absent()}});
  const TarnRef tags = form("cap", kNoTags);

  Obj cap = cap_value(in, specific, tags, 2);
  // The call consumes the cap. From here on only query may be used, and the single dec(query)
  // below releases the cell.
  Obj query = Kestrane_Exec_queryOfPattern(cap);
  EXPECT_EQ(query, cap);  // held alone: reused in place
  // A pattern's two sides ask in opposite directions: its input becomes a Refines side, its output
  // a RefinedBy side. Each side wraps the same media object the cap held, not a copy.
  EXPECT_EQ(ctor_tag(get(query, kQueryIn)), kSideRefines);
  EXPECT_EQ(get(get(query, kQueryIn), 0), in.get());
  EXPECT_EQ(ctor_tag(get(query, kQueryOut)), kSideRefinedBy);
  EXPECT_EQ(get(get(query, kQueryOut), 0), specific.get());
  EXPECT_EQ(get(query, kQueryTags), tags.get());
  // The effect byte lies in the scalar area behind the object fields and has to survive the change
  // from cap to query.
  EXPECT_EQ(runtime::ctor_scalars(query)[0], 2);
  dec(query);

  // A top output asks nothing; a shared cap is left as it was.
  Obj shared = cap_value(in, top, tags, 1);
  // The inc makes two holders and the call consumes one of them, so the cell cannot be reused and
  // shared stays valid for the checks below.
  Obj q = Kestrane_Exec_queryOfPattern(inc(shared));
  EXPECT_NE(q, shared);
  // The top media here is not an empty tag list: its one tag is any_or_absent, which constrains
  // nothing. It must still give the Any side, a boxed scalar without fields.
  EXPECT_EQ(get(q, kQueryOut), box(kSideAny));
  EXPECT_EQ(get(shared, kCapOut), top.get());
  dec(q);
  dec(shared);
}

// A request turns the directions of a pattern round: its input gives RefinedBy and its output
// Refines. Media without tags gives Any on either side.
TEST_F(CapMatchingDefinitionsTest, RequestQuerySides) {
  const TarnRef any = media(kNoTags);
  const TarnRef text = media({{"text", Constraint::present()}});
  const TarnRef tags = form("cap", kNoTags);
  // The cap is a temporary with one holder and is consumed by the call, so only q is left to
  // release.
  Obj q = Kestrane_Exec_queryOfRequest(cap_value(any, text, tags, 0));
  EXPECT_EQ(get(q, kQueryIn), box(kSideAny));
  EXPECT_EQ(ctor_tag(get(q, kQueryOut)), kSideRefines);
  dec(q);
  q = Kestrane_Exec_queryOfRequest(cap_value(text, any, tags, 0));
  EXPECT_EQ(ctor_tag(get(q, kQueryIn)), kSideRefinedBy);
  dec(q);
}

TEST_F(CapMatchingDefinitionsTest, SidesAdmitMedia) {
  const TarnRef general = media({{"text", Constraint::present()}});
  const TarnRef specific =
      media({{"enc", Constraint::exact("utf-8")}, {"text", Constraint::present()}});
  const TarnRef loose =
      media({{"text", Constraint::present()}, {"x", Constraint::any_or_absent()}});
  const auto side = [](unsigned tag, const TarnRef& m) {
    // The new cell owns its field, so the media gets one more reference here. The dec(s) in the
    // loop gives it back.
    Obj s = ctor(static_cast<std::uint8_t>(tag), 1);
    set(s, 0, inc(m.get()));
    return s;
  };
  struct Case {
    unsigned tag;
    const TarnRef* side_media;
    const TarnRef* cap_media;
    bool admits;
  };
  // In the Equiv rows loose has an extra any_or_absent tag, which rules nothing out, so it equals
  // general. The specific media differs by a real constraint and fails in both orders.
  const Case table[] = {
      {kSideRefines, &general, &specific, true},  // cap media ⊑ s
      {kSideRefines, &specific, &general, false},
      {kSideRefinedBy, &specific, &general, true},  // s ⊑ cap media
      {kSideRefinedBy, &general, &specific, false},
      {kSideEquiv, &general, &loose, true},
      {kSideEquiv, &general, &specific, false},
      {kSideEquiv, &specific, &general, false},
  };
  for (const Case& c : table) {
    Obj s = side(c.tag, *c.side_media);
    // Both arguments are only borrowed: s is released by the next line, and the media stays with
    // its TarnRef.
    EXPECT_EQ(Kestrane_Exec_askAdmits(s, c.cap_media->get()), c.admits) << c.tag;
    dec(s);
  }
  EXPECT_TRUE(Kestrane_Exec_askAdmits(box(kSideAny), specific.get()));
}

// The first call finds one holder and returns the same cell. The second gets an extra reference,
// consumes it and must build a new cell, which shares the field objects and repeats the effect
// byte. Both cells are then released.
TEST_F(CapMatchingDefinitionsTest, ToCapCopiesOnlyASharedCap) {
  const TarnRef m = media(kNoTags);
  const TarnRef tags = form("cap", kNoTags);
  Obj alone = cap_value(m, m, tags, 3);
  Obj same = Kestrane_Exec_WfCap_toCap(alone);
  EXPECT_EQ(same, alone);
  Obj fresh = Kestrane_Exec_WfCap_toCap(inc(same));
  EXPECT_NE(fresh, same);
  EXPECT_EQ(get(fresh, kCapTags), tags.get());
  EXPECT_EQ(runtime::ctor_scalars(fresh)[0], 3);
  dec(fresh);
  dec(same);
}

TEST_F(CapMatchingDefinitionsTest, ScoresWeighEachConstraintKind) {
  const TarnRef each = form("cap", {{"a", Constraint::any_or_absent()},
                                    {"b", Constraint::absent_or_not("v")},
                                    {"c", Constraint::present()},
                                    {"d", Constraint::present_not("v")},
                                    {"e", Constraint::exact("v")},
                                    {"f", Constraint::absent()}});
  Obj score = TaggedUrn_urnScore(each.get());
  // The addends stand in tag order, a to f, and make 15. Only the sum is tested here, not the
  // weight of a single kind.
  EXPECT_EQ(score, box(0 + 1 + 2 + 3 + 4 + 5));
  EXPECT_EQ(TaggedUrn_urnScore(Kestrane_mediaTop()), box(0));

  // Output: two markers and an exact value; input: an exact value and a marker; one
  // operation marker.
  const TarnRef out = media({{"download-result", Constraint::present()},
                             {"enc", Constraint::exact("utf-8")},
                             {"record", Constraint::present()}});
  const TarnRef in =
      media({{"enc", Constraint::exact("utf-8")}, {"model-spec", Constraint::present()}});
  const TarnRef ops = form("cap", {{"download-model", Constraint::present()}});
  // The output scores 2 + 4 + 2 = 8, the input 4 + 2 = 6 and the operation 2, which gives 80602.
  // The effect, 1 here and 2 in the next check, adds nothing.
  EXPECT_EQ(exec::specificity(WfCap{in, out, ops, 1}), runtime::Nat(10000 * 8 + 100 * 6 + 2));
  const TarnRef none = media(kNoTags);
  EXPECT_EQ(exec::specificity(WfCap{none, none, form("cap", kNoTags), 2}), runtime::Nat(0));
}

TEST_F(CapMatchingDefinitionsTest, WrappersReleaseEverythingTheyBuild) {
  const TarnRef text = media({{"text", Constraint::present()}});
  const TarnRef tags = form("cap", {{"op", Constraint::present()}});
  const WfCap c{text, text, tags, 1};
  // The same cap serves as both arguments, so a wrapper that released a reference too many, or
  // kept one, would show in the counts below.
  EXPECT_TRUE(exec::accepts(c, c));
  EXPECT_TRUE(exec::dispatch(c, c));
  EXPECT_TRUE(exec::equivalent(c, c));
  // Held by `text` and twice by c, by `tags` and once by c: as before the calls.
  EXPECT_EQ(ref_count(text.get()), -3);
  // These counts are negative, and their size is the number of holders: -2 stands for tags and
  // c.tags.
  EXPECT_EQ(ref_count(tags.get()), -2);
}

}  // namespace
}  // namespace formal::generated
