/*
 * Checks how the stored value of a tag is read as a constraint, and pins the number behind each
 * constraint kind. Results of constraint_of are compared with constraints built by the factories,
 * by kind and value together.
 */
#include "urn/constraint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace urn {
namespace {

// A marker counts only as the whole value, or as a leading ?= or !=, and is taken off once:
// "?=?=x" gives absent_or_not("?=x"). What follows is plain text, so "!=*" excludes a literal
// star. Near misses such as "?x" and "**" are exact values.
TEST(ConstraintTest, ConstraintOfReadsStoredValues) {
  struct Case {
    std::optional<std::string_view> stored;
    Constraint expected;
  };
  const Case table[] = {
      {std::nullopt, Constraint::no_constraint()},
      {"!", Constraint::absent()},
      {"?", Constraint::any_or_absent()},
      {"*", Constraint::present()},
      {"?=v", Constraint::absent_or_not("v")},
      {"?=", Constraint::absent_or_not("")},
      {"?=?=x", Constraint::absent_or_not("?=x")},
      {"!=v", Constraint::present_not("v")},
      {"!=", Constraint::present_not("")},
      {"!=*", Constraint::present_not("*")},
      {"v", Constraint::exact("v")},
      {"", Constraint::exact("")},
      {"=", Constraint::exact("=")},
      {"?x", Constraint::exact("?x")},
      {"!!", Constraint::exact("!!")},
      {"**", Constraint::exact("**")},
      {"=?", Constraint::exact("=?")},
      {"Ünï", Constraint::exact("Ünï")},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.stored ? std::string(*c.stored) : std::string("<none>"));
    const Constraint got = constraint_of(c.stored);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ConstraintTest, KindNumbersAndValues) {
  EXPECT_EQ(static_cast<int>(Constraint::no_constraint().kind()), 0);
  EXPECT_EQ(static_cast<int>(Constraint::any_or_absent().kind()), 1);
  EXPECT_EQ(static_cast<int>(Constraint::absent_or_not("v").kind()), 2);
  EXPECT_EQ(static_cast<int>(Constraint::present().kind()), 3);
  EXPECT_EQ(static_cast<int>(Constraint::present_not("v").kind()), 4);
  EXPECT_EQ(static_cast<int>(Constraint::exact("v").kind()), 5);
  EXPECT_EQ(static_cast<int>(Constraint::absent().kind()), 6);
  // An empty value is still a value, unlike the constraints that carry none.
  EXPECT_TRUE(Constraint::exact("").has_value());
  EXPECT_FALSE(Constraint::present().has_value());
  EXPECT_NE(Constraint::exact("v"), Constraint::present_not("v"));
  // Values are compared with their case.
  EXPECT_NE(Constraint::exact("v"), Constraint::exact("V"));
}

}  // namespace
}  // namespace urn
