#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "urn/cap_urn.h"
#include "urn/handler_choice.h"

namespace urn {
namespace {

std::uint64_t score(std::string_view text) {
  auto r = CapUrn::from_string(text);
  if (!r.ok()) {
    ADD_FAILURE() << "cannot parse " << text << ": " << r.error();
    return 0;
  }
  return r->specificity();
}

TEST(CapSpecificityTest, WeightedSumOfOutputInputAndOperationTags) {
  struct Case {
    std::string_view cap;
    std::uint64_t score;
  };
  const Case table[] = {
      {"cap:effect=none", 0},
      {"cap:effect=none;?k", 0},
      {"cap:?effect", 0},
      {"cap:out=media:void", 10000 * 2},
      {"cap:out=media:void;in=media:", 10000 * 2},
      // Each constraint kind's weight, seen through the output.
      {"cap:out=media:?k", 0},
      {"cap:out=\"media:k?=v\"", 10000 * 1},
      {"cap:out=media:k", 10000 * 2},
      {"cap:out=\"media:k!=v\"", 10000 * 3},
      {"cap:out=\"media:k=v\"", 10000 * 4},
      {"cap:out=media:!k", 10000 * 5},
      // The same constraints as input and as operation tags.
      {"cap:in=\"media:a?=v;b;c!=v;d=v;!e;?f\"", 100 * (1 + 2 + 3 + 4 + 5)},
      {"cap:a?=v;b;c!=v;d=v;!e;?f", 1 + 2 + 3 + 4 + 5},
      // Output: two markers and one exact value; input: one exact value and one marker;
      // one operation marker.
      {"cap:download-model;in=\"media:enc=utf-8;model-spec\";out=\"media:download-result;enc="
       "utf-8;record\"",
       10000 * 8 + 100 * 6 + 2},
      // Not an ordering by parts: 100 input points weigh as much as one output point.
      {"cap:effect=none;in=\"media:a=1;b=1;c=1;d=1;e=1;f=1;g=1;h=1;i=1;j=1;k=1;l=1;m=1;n=1;o=1;"
       "p=1;q=1;r=1;s=1;t=1;u=1;v=1;w=1;x=1;y=1\"",
       100 * 100},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.cap);
    EXPECT_EQ(score(c.cap), c.score);
  }
  EXPECT_EQ(score("cap:effect=none;in=\"media:a=1;b=1;c=1;d=1;e=1;f=1;g=1;h=1;i=1;j=1;k=1;l=1;m=1;"
                  "n=1;o=1;p=1;q=1;r=1;s=1;t=1;u=1;v=1;w=1;x=1;y=1\""),
            score("cap:out=\"media:k?=v\""));
  // The effect does not count.
  EXPECT_EQ(score("cap:out=media:k;effect=patch"), score("cap:out=media:k;?effect"));
}

TEST(CapSpecificityTest, ReplacingAnOutputMarker) {
  const std::uint64_t marker = score("cap:out=\"media:k;x\"");
  EXPECT_EQ(score("cap:out=\"media:k=v;x\"") - marker, 10000 * 2);
  EXPECT_EQ(score("cap:out=\"media:!k;x\"") - marker, 10000 * 3);
}

// Offers `candidates` in order; the index of the chosen one.
std::optional<std::size_t> choose(std::uint64_t request,
                                  const std::vector<std::uint64_t>& candidates) {
  HandlerChoice choice(request);
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (choice.offer(candidates[i])) chosen = i;
  }
  return chosen;
}

TEST(HandlerChoiceTest, PrefersTheNearestAtOrAboveTheRequestElseTheNearestBelow) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t request;
    std::vector<std::uint64_t> candidates;
    std::optional<std::size_t> chosen;
  };
  const Case table[] = {
      {100, {50, 120, 300}, 1},
      {100, {300, 120, 50}, 1},
      {100, {50, 80}, 1},
      {100, {80, 50}, 0},
      {100, {80, 120}, 1},
      {100, {120, 80}, 0},
      {100, {120, 100, 101}, 1},
      {100, {120, 120}, 0},  // a tie keeps the first
      {100, {80, 80}, 0},
      {100, {}, std::nullopt},
      {0, {0}, 0},
      // Distances beyond the signed 64-bit range stay exact: kMax is above the request,
      // not "1 below" as a wrapped difference would have it.
      {10, {5, kMax}, 1},
      {kMax, {0, kMax - 1}, 1},
      {kMax - 1, {kMax, 0}, 0},
      {0, {kMax, 1}, 1},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(c.request) + " <- " +
                 ::testing::PrintToString(c.candidates));
    EXPECT_EQ(choose(c.request, c.candidates), c.chosen);
  }
}

TEST(HandlerChoiceTest, GapIsASignAndAMagnitude) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const SpecificityGap above = SpecificityGap::between(kMax, 0);
  EXPECT_FALSE(above.below());
  EXPECT_EQ(above.magnitude(), kMax);
  const SpecificityGap below = SpecificityGap::between(0, kMax);
  EXPECT_TRUE(below.below());
  EXPECT_EQ(below.magnitude(), kMax);
  EXPECT_TRUE(above.beats(below));
  EXPECT_FALSE(below.beats(above));
  EXPECT_FALSE(SpecificityGap::between(5, 5).beats(SpecificityGap::between(5, 5)));
}

}  // namespace
}  // namespace urn
