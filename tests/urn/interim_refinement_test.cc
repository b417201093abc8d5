/*
 * Checks whether one tagged URN, the instance, meets another, the pattern, under two readings of a
 * key the instance lacks: conforms_to leaves it open and satisfies takes it as absent. One table
 * of instances against patterns drives both truth tables. Further tests cover URNs with several
 * tags and URNs whose prefixes differ.
 */
#include "urn/interim_refinement.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace urn::interim {
namespace {

TaggedUrn urn(std::string_view text) {
  auto r = TaggedUrn::from_string(text);
  if (!r.ok()) ADD_FAILURE() << "cannot parse " << text << ": " << r.error();
  return std::move(r).value();
}

// Rows: the instance's tag on key k ("" when it has none); columns: the pattern's.
constexpr std::string_view kPatterns[] = {"", "?k", "k?=v", "k", "k!=v", "k=v", "!k"};

struct Row {
  std::string_view instance;
  // Indexed by the same column as kPatterns, so it needs exactly one letter for each pattern, in
  // the same order.
  std::string_view open;  // one 'y' or 'n' per pattern column
};

// An answer is y only when every value the instance allows fits the pattern. The row for k is
// "yynynnn": it meets ?k and k, but not k?=v or k!=v, because its value might be v.
constexpr Row kOpenWorld[] = {
    {"", "yynnnnn"},    {"?k", "yynnnnn"},   {"k?=v", "yyynnnn"}, {"k?=w", "yynnnnn"},
    {"k", "yynynnn"},   {"k!=v", "yyyyynn"}, {"k!=w", "yynynnn"}, {"k=v", "yynynyn"},
    {"k=w", "yyyyynn"}, {"!k", "yyynnny"},
};

TEST(InterimRefinementTest, OpenWorldTruthTable) {
  for (const Row& row : kOpenWorld) {
    for (std::size_t col = 0; col < std::size(kPatterns); ++col) {
      const std::string instance = "x:" + std::string(row.instance);
      const std::string pattern = "x:" + std::string(kPatterns[col]);
      SCOPED_TRACE(instance + " against " + pattern);
      const auto r = conforms_to(urn(instance), urn(pattern));
      // Must stop the test on failure, since the next line dereferences the result.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, row.open[col] == 'y');
    }
  }
}

TEST(InterimRefinementTest, ClosedWorldReadsAMissingKeyAsAbsent) {
  // A missing key answers like !k; every written key answers as in the open world.
  for (const Row& row : kOpenWorld) {
    // Compared with the open world, the empty instance gains two columns, k?=v and !k, which both
    // accept absence.
    const std::string_view expected = row.instance.empty() ? "yyynnny" : row.open;
    for (std::size_t col = 0; col < std::size(kPatterns); ++col) {
      const std::string instance = "x:" + std::string(row.instance);
      const std::string pattern = "x:" + std::string(kPatterns[col]);
      SCOPED_TRACE(instance + " against " + pattern);
      const auto r = satisfies(urn(instance), urn(pattern));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, expected[col] == 'y');
    }
  }
}

TEST(InterimRefinementTest, WholeUrns) {
  EXPECT_TRUE(*conforms_to(urn("media:a=1;b"), urn("media:a=1")));
  EXPECT_FALSE(*conforms_to(urn("media:a=1;b"), urn("media:a=1;c")));
  EXPECT_TRUE(*conforms_to(urn("media:"), urn("media:?x")));
  // Quoting keeps the upper case of "A", so the values differ.
  EXPECT_FALSE(*conforms_to(urn("media:k=a"), urn("media:k=\"A\"")));
  EXPECT_TRUE(*satisfies(urn("media:text"), urn("media:!secret;?lang")));
  EXPECT_FALSE(*satisfies(urn("media:text"), urn("media:text;enc")));
}

// Both URNs have the same tag, so only the prefix can cause the failure. The message gives the
// pattern's prefix first, against the order of the arguments.
TEST(InterimRefinementTest, DifferentPrefixesFailNamingThePatternFirst) {
  const auto open = conforms_to(urn("media:a"), urn("cap:a"));
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().to_string(),
            "Cannot compare URNs with different prefixes: 'cap' vs 'media'");
  const auto closed = satisfies(urn("media:a"), urn("cap:a"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), TaggedUrnError::prefix_mismatch("cap", "media"));
}

}  // namespace
}  // namespace urn::interim
