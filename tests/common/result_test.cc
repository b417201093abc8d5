/*
 * Exercises Result, which holds either a value or an error wrapped by err(), through a small digit
 * parser and hand-built results. The cases cover equal value and error types, move-only values,
 * void results, and the process exit that follows reading the side that is not there.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace common {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit: ") + c);
  // The plain int converts to a success, for example '7' - '0' = 7.
  return c - '0';
}

TEST(ResultTest, HoldsValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(ResultTest, SameTypeForValueAndErrorIsUnambiguous) {
  Result<std::string, std::string> v = std::string("value");
  // Both sides are std::string here, so only the err() wrapper marks this as an error.
  Result<std::string, std::string> e = err(std::string("error"));
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(ResultTest, MoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move the pointer out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

TEST(ResultTest, VoidResult) {
  Result<void, std::string> ok;
  Result<void, std::string> bad = err(std::string("failed"));
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "failed");
}

// With no default constructor, this type stops the test below from compiling if a successful
// Result<void, E> had to build an E.
struct NoDefault {
  explicit NoDefault(int c) : code(c) {}
  int code;
};

TEST(ResultTest, VoidResultWithErrorThatHasNoDefault) {
  Result<void, NoDefault> ok;
  Result<void, NoDefault> bad = err(NoDefault(3));
  EXPECT_TRUE(ok.ok());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 3);
}

TEST(ResultDeathTest, ReadingTheWrongSideIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bad = parse_digit('x');
  EXPECT_EXIT((void)bad.value(), ::testing::ExitedWithCode(1), "called on an error");
  auto good = parse_digit('1');
  EXPECT_EXIT((void)good.error(), ::testing::ExitedWithCode(1), "called on a value");
}

}  // namespace
}  // namespace common
