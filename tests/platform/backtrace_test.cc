#include "platform/backtrace.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace platform {
namespace {

// Deep enough that the capture has several frames of its own to show.
[[gnu::noinline]] std::string capture_at_depth(int depth) {
  if (depth == 0) return current_backtrace();
  std::string text = capture_at_depth(depth - 1);
  asm volatile("" ::: "memory");  // keeps the calls from becoming a loop
  return text;
}

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TEST(BacktraceTest, OneLineFeedEndedLinePerFrame) {
  std::string shallow = capture_at_depth(0);
  std::string deep = capture_at_depth(8);
  ASSERT_FALSE(shallow.empty());
  EXPECT_EQ(deep.back(), '\n');
  EXPECT_EQ(shallow.back(), '\n');
  EXPECT_GE(count_lines(deep), count_lines(shallow) + 8);
  // Each frame names the module it lies in.
  EXPECT_NE(deep.find("platform_tests"), std::string::npos) << deep;
}

TEST(BacktraceTest, WorksOnAnyThread) {
  std::string text;
  std::thread([&] { text = current_backtrace(); }).join();
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace platform
