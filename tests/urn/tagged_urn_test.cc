// Programmatic construction, lookup, per-key difference, equality and ordering of tagged
// URNs.
#include "urn/tagged_urn.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/urn_parse.h"
#include "urn/tagged_urn_builder.h"

namespace urn {

namespace {

using test_support::tagged_urn;

// Builds tagged URNs from code and checks them mostly through their canonical text. The three ways
// in differ in strictness: create takes the tags as they are, with_tag refuses an empty value yet
// takes a numeric key, and the builder also refuses duplicate, empty and numeric keys. They agree
// in lowercasing keys with the full Unicode mapping, where the parser changes A-Z alone. The later
// tests take the difference of two URNs, apply it to a third, and check equality, order and the
// constraints read from stored values.
TEST(TaggedUrnCreateTest, LowercasesPrefixAndKeysKeepsValuesVerbatim) {
  struct Case {
    std::string_view prefix;
    TagMap tags;
    std::string_view canonical;
  };
  // A colliding pair is settled by map order: A is byte 0x41 and a is 0x61, so the value of a is
  // written last and stays. Some rows print text that the parser refuses, such as x:12=v with its
  // numeric key.
  const std::vector<Case> table = {
      {"MEDIA", {}, "media:"},
      {"Cap", {{"Op", "*"}, {"Ext", "PDF"}}, "cap:ext=\"PDF\";op"},
      // Keys that collide after lowercasing: the later one in byte order wins.
      {"x", {{"A", "from-upper"}, {"a", "from-lower"}}, "x:a=from-lower"},
      {"x", {{"Ä", "from-upper"}, {"ä", "from-lower"}}, "x:ä=from-lower"},
      {"x", {{"ÉCOLE", "v"}}, "x:école=v"},
      {"ΟΔΟΣ", {{"ΟΔΟΣ", "v"}}, "οδος:οδος=v"},
      // Nothing is validated: empty values, digits, sigils, odd characters.
      {"x", {{"k", ""}}, "x:k="},
      {"x", {{"12", "v"}}, "x:12=v"},
      {"x", {{"k", "?"}, {"n", "!"}, {"p", "?=v"}, {"q", "!=w"}}, "x:?k;!n;p?=v;q!=w"},
      {"x", {{"k", "a b\"c\\d"}}, "x:k=\"a b\\\"c\\\\d\""},
      {"x", {{"", "v"}, {"a b", ","}}, "x:=v;a b=,"},
      // Ill-formed UTF-8 reads as U+FFFD.
      {"x", {{"k\xff", "v\xc3"}}, "x:k\uFFFD=v\uFFFD"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.canonical));
    const TaggedUrn urn = TaggedUrn::create(c.prefix, c.tags);
    EXPECT_EQ(urn.to_string(), c.canonical);
  }
}

TEST(TaggedUrnLookupTest, GetTagLowercasesTheKeyWithTheFullMapping) {
  const TaggedUrn parsed = tagged_urn("x:A=1;É=2;é=3;k=\"V\"");
  EXPECT_EQ(parsed.get_tag("a"), "1");
  EXPECT_EQ(parsed.get_tag("A"), "1");
  EXPECT_EQ(parsed.get_tag("K"), "V");
  EXPECT_EQ(parsed.get_tag("missing"), std::nullopt);
  // The parser lowercases A-Z only, so the key É stays upper-case and get_tag, which
  // lowercases fully, finds é instead.
  EXPECT_EQ(parsed.get_tag("É"), "3");
  // The map is asked directly and does no lowercasing, so it finds the key just as the parser
  // stored it.
  EXPECT_EQ(parsed.tags().count("É"), 1u);

  const TaggedUrn only_upper = tagged_urn("x:É=2");
  // The lookup goes to é, which is not in the map, so a parsed upper-case É can be reached through
  // tags() alone.
  EXPECT_EQ(only_upper.get_tag("É"), std::nullopt);
  EXPECT_EQ(TaggedUrn::create("x", {{"É", "2"}}).get_tag("É"), "2");
}

TEST(TaggedUrnWithTagTest, SetsLowercasedKeyOrFailsOnEmptyValue) {
  struct Case {
    std::string_view base;
    std::string_view key;
    std::string_view value;
    std::string_view expected;  // canonical text or error display
  };
  // The error names the key as the caller passed it, 'K' and not 'k'. With both key and value
  // empty, it is the value that is reported.
  const Case table[] = {
      {"x:a=1", "A", "2", "x:a=2"},
      {"x:a=1", "b", "*", "x:a=1;b"},
      {"x:", "É", "Vé", "x:é=\"Vé\""},
      {"x:", "k", "?", "x:?k"},
      {"x:", "12", "!=a b", "x:12!=\"a b\""},
      {"x:a", "K", "",
       "Tag key or value cannot be empty: empty value for key 'K' (use '*' for "
       "wildcard)"},
      {"x:a", "", "",
       "Tag key or value cannot be empty: empty value for key '' (use '*' for "
       "wildcard)"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::Message() << c.base << " + " << c.key << "=" << c.value);
    const TaggedUrn base = tagged_urn(c.base);
    const auto copied = base.with_tag(c.key, c.value);
    // Calls with_tag on a temporary copy as well; both calls have to give the same result.
    const auto moved = TaggedUrn(base).with_tag(c.key, c.value);
    // Compared with the row's own text, so every base in the table has to be written in canonical
    // form.
    EXPECT_EQ(base.to_string(), c.base);  // the original is untouched
    for (const auto* r : {&copied, &moved}) {
      EXPECT_EQ(r->ok() ? (*r)->to_string() : r->error().to_string(), c.expected);
    }
  }
  const auto failed = tagged_urn("x:a").with_tag("k", "");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), TaggedUrnError::Kind::EmptyTagComponent);
}

TEST(TaggedUrnBuilderTest, AddsValidatedTagsInOrderOfTheChecks) {
  using Step = std::pair<std::string_view, std::string_view>;
  struct Case {
    std::string_view prefix;
    std::vector<Step> steps;
    std::string_view expected;  // canonical text or the display of the failing step
  };
  // Keys are lowercased before the duplicate check, with the full mapping: É and é clash here,
  // while the parser keeps them as two keys.
  const std::vector<Case> table = {
      {"CAP", {}, "cap:"},
      {"cap", {{"Op", "*"}, {"ext", "pdf"}, {"Key", "Value"}}, "cap:ext=pdf;key=\"Value\";op"},
      // Values are stored verbatim, read with the stored-value encoding when printed.
      {"x", {{"k", "?=v"}, {"m", "!"}, {"n", "a;b"}}, "x:k?=v;!m;n=\"a;b\""},
      {"x", {{"A", "1"}, {"a", "2"}}, "Duplicate tag key: a"},
      {"x", {{"É", "1"}, {"é", "2"}}, "Duplicate tag key: é"},
      {"x", {{"42", "v"}}, "Tag key cannot be purely numeric: 42"},
      {"x", {{"", "v"}}, "Tag key or value cannot be empty: empty key"},
      {"x",
       {{"K", ""}},
       "Tag key or value cannot be empty: empty value for key 'K' (use '*' for wildcard)"},
      // The empty-value check comes first, then the duplicate check, then the rest.
      {"x", {{"1", "a"}}, "Tag key cannot be purely numeric: 1"},
      {"x",
       {{"a", "1"}, {"A", ""}},
       "Tag key or value cannot be empty: empty value for key 'A' (use '*' for wildcard)"},
      {"x", {{"1a", "v"}, {"٣", "v"}}, "x:1a=v;٣=v"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.expected));
    auto builder = TaggedUrnBuilder::create(c.prefix);
    std::string outcome;
    for (const Step& step : c.steps) {
      // tag() is called on a moved builder and hands the builder back inside its result, so the
      // variable must not be used again until it is assigned below.
      auto next = std::move(builder).tag(step.first, step.second);
      if (!next.ok()) {
        outcome = next.error().to_string();
        break;
      }
      builder = std::move(next).value();
    }
    // An empty outcome means that no step failed. After a failed step the builder has been moved
    // from and is left alone.
    if (outcome.empty()) outcome = std::move(builder).build_allow_empty().to_string();
    EXPECT_EQ(outcome, c.expected);
  }
}

TEST(TaggedUrnBuilderTest, ManyTags) {
  auto builder = TaggedUrnBuilder::create("x");
  // Adds the keys in falling number order, so the smallest, k1, goes in last and still has to come
  // first in the map.
  for (int i = 100000; i > 0; --i) {
    auto next = std::move(builder).tag("K" + std::to_string(i), "v");
    ASSERT_TRUE(next.ok()) << next.error();
    builder = std::move(next).value();
  }
  const TaggedUrn urn = std::move(builder).build_allow_empty();
  EXPECT_EQ(urn.tags().size(), 100000u);
  EXPECT_EQ(urn.tags().begin()->first, "k1");
}

TEST(TaggedUrnCreateTest, ManyTags) {
  TagMap tags;
  for (int i = 0; i < 100000; ++i) tags.emplace("K" + std::to_string(i), "V");
  const TaggedUrn urn = TaggedUrn::create("X", std::move(tags));
  EXPECT_EQ(urn.tags().size(), 100000u);
  const auto reparsed = TaggedUrn::from_string(urn.to_string());
  // The stored V is upper-case, so it has to be printed in quotes. Without them the parser would
  // lowercase it and the URNs would differ.
  ASSERT_TRUE(reparsed.ok()) << reparsed.error();
  EXPECT_EQ(*reparsed, urn);
}

// A key whose value differs is listed on both sides, with the base's value in removed and the
// target's in added: from a=1 to a=2 gives removed a=1 and added a=2. Values are compared exactly,
// so "Q" and q count as a change.
TEST(TaggedUrnDeltaTest, DeltaFromAndApplyDelta) {
  struct Case {
    std::string_view target;
    std::string_view base;
    TagMap removed;
    TagMap added;
  };
  const std::vector<Case> table = {
      {"media:a=1;b", "media:b;a=1", {}, {}},
      {"media:", "media:", {}, {}},
      {"media:a=2;b", "media:a=1;b", {{"a", "1"}}, {{"a", "2"}}},
      {"media:a;c", "media:a;b=x", {{"b", "x"}}, {{"c", "*"}}},
      {"media:", "media:?a;!b", {{"a", "?"}, {"b", "!"}}, {}},
      {"media:record;enc=utf-8;list",
       "media:enc=utf-8;textable",
       {{"textable", "*"}},
       {{"list", "*"}, {"record", "*"}}},
      {"MEDIA:Z=\"Q\";ab", "media:z=q;a", {{"a", "*"}, {"z", "q"}}, {{"ab", "*"}, {"z", "Q"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::Message() << c.target << " against " << c.base);
    const TaggedUrn target = tagged_urn(c.target);
    const TaggedUrn base = tagged_urn(c.base);
    const auto delta = target.delta_from(base);
    ASSERT_TRUE(delta.ok()) << delta.error();
    // Written as a literal, so each row has to use the media prefix.
    EXPECT_EQ(delta->prefix, "media");
    EXPECT_EQ(delta->removed, c.removed);
    EXPECT_EQ(delta->added, c.added);
    const auto applied = base.apply_delta(*delta);
    ASSERT_TRUE(applied.ok()) << applied.error();
    // Taking removed out of the base and putting added in has to give the target back: media:a;b=x
    // loses b, gains c and becomes media:a;c.
    EXPECT_EQ(*applied, target);
  }
}

TEST(TaggedUrnDeltaTest, CarriesAChangeOverToAnotherUrn) {
  // The change from a declared input to a declared output, applied to a runtime input.
  const auto delta =
      tagged_urn("media:enc=utf-8;record").delta_from(tagged_urn("media:enc=utf-8;list"));
  ASSERT_TRUE(delta.ok());
  // The delta removes list and adds record. The key lang is in neither part, so it passes through
  // unchanged.
  const auto out = tagged_urn("media:enc=utf-8;list;lang=en").apply_delta(*delta);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->to_string(), "media:enc=utf-8;lang=en;record");
}

// The expected prefix is the base's in delta_from and the delta's own in apply_delta. The receiver
// is the actual side both times, so the two messages read alike.
TEST(TaggedUrnDeltaTest, PrefixMismatchNamesTheSidesInEachDirection) {
  const auto delta = tagged_urn("cap:a").delta_from(tagged_urn("media:a"));
  ASSERT_FALSE(delta.ok());
  EXPECT_EQ(delta.error(), TaggedUrnError::prefix_mismatch("media", "cap"));
  EXPECT_EQ(delta.error().expected(), "media");
  EXPECT_EQ(delta.error().actual(), "cap");
  EXPECT_EQ(delta.error().to_string(),
            "Cannot compare URNs with different prefixes: 'media' vs 'cap'");

  TaggedUrnCoordinateDelta foreign{"media", {}, {{"x", "*"}}};
  const auto applied = tagged_urn("cap:a").apply_delta(foreign);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().to_string(),
            "Cannot compare URNs with different prefixes: 'media' vs 'cap'");
}

// Removal goes by key alone: gone is dropped although its stored value is 1 and not whatever, and
// absent, which the URN does not have, is passed over. The empty value for k goes in, although
// with_tag would refuse it.
TEST(TaggedUrnDeltaTest, ApplyDeltaUsesValuesUnvalidated) {
  TaggedUrnCoordinateDelta delta{"x", {{"gone", "whatever"}, {"absent", "*"}}, {{"k", ""}}};
  const auto applied = tagged_urn("x:gone=1;kept").apply_delta(delta);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->to_string(), "x:k=;kept");
}

TEST(TaggedUrnValueTest, EqualityAndOrderFollowPrefixThenTags) {
  EXPECT_EQ(tagged_urn("x:b;a=1"), tagged_urn("X:a=1;b"));
  EXPECT_EQ(tagged_urn("x:a"), tagged_urn("x:a=*"));
  EXPECT_NE(tagged_urn("x:a"), tagged_urn("y:a"));
  EXPECT_NE(tagged_urn("x:a=1"), tagged_urn("x:a=\"1\";b"));
  EXPECT_NE(tagged_urn("x:?a"), tagged_urn("x:a"));

  // The prefix decides first, then the tags as key and value pairs in key order. A bare a is
  // stored as *, byte 0x2A, which is below 1 at 0x31, so b:a;b comes before b:a=1 despite its
  // extra tag. The key é starts with byte 0xC3 and follows b.
  const std::vector<std::string_view> ascending = {
      "a:z", "b:", "b:a", "b:a;b", "b:a=1", "b:b", "b:é",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << ascending[i] << " < " << ascending[i + 1]);
    EXPECT_LT(tagged_urn(ascending[i]), tagged_urn(ascending[i + 1]));
    EXPECT_GT(tagged_urn(ascending[i + 1]), tagged_urn(ascending[i]));
  }
  // The first two are the same URN in another tag order and collapse into one element.
  std::set<TaggedUrn> distinct = {tagged_urn("x:a;b"), tagged_urn("x:b;a"), tagged_urn("x:a")};
  EXPECT_EQ(distinct.size(), 2u);

  const TaggedUrn original = tagged_urn("x:a=1");
  const TaggedUrn copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy, original);
}

// The tags are written from z to s and come back sorted by key. The quoted "?=" on s is read as a
// qualifier with nothing after it, so it gives absent_or_not with an empty value and not an exact
// match on the two characters.
TEST(TaggedUrnValueTest, ConstraintsInKeyOrder) {
  const std::vector<std::pair<std::string, Constraint>> expected = {
      {"s", Constraint::absent_or_not("")}, {"u", Constraint::present()},
      {"v", Constraint::present_not("b")},  {"w", Constraint::absent_or_not("a")},
      {"x", Constraint::absent()},          {"y", Constraint::any_or_absent()},
      {"z", Constraint::exact("1")},
  };
  EXPECT_EQ(tagged_urn("x:z=1;?y;!x;w?=a;v!=b;u;s=\"?=\"").constraints(), expected);
}

}  // namespace
}  // namespace urn
