// Task manager configuration: atoi, the thread count and the stack size.

#include "formal/runtime/task_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "formal/env_scope.h"

namespace formal::runtime {
namespace {

using testing::ScopedEnv;

// Runs table-driven checks of how the task manager's settings are parsed from text. The first test
// passes strings straight to the integer parser; the other two put each string in an environment
// variable, then call the function that reads it. One process goes through many values, so a
// setting must be read anew on each call.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(TaskConfigTest, Atoi) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Parsing stops at the first character that does not fit, so " +12ab" gives 12. Overflow clamps
  // symmetrically: the negative limit is -kMax, one above the smallest int64 value.
  const Case cases[] = {
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"x5", 0},
      {"12", 12},
      {" +12ab", 12},
      {"-7", -7},
      {"007", 7},
      {"1 2", 1},
      {"\t\n\v\f\r 3", 3},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80-4", -4},  // U+00A0, U+2003, U+3000
      {"\xE2\x80\x8B"
       "5",
       0},              // U+200B is not white space
      {"\xD9\xA3", 0},  // Arabic-Indic digit three
      {"+-1", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", -kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(atoi(c.text), c.value);
  }
}

TEST(TaskConfigTest, ThreadCount) {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; one thread is expected then.
  const std::uint32_t platform_count = hw != 0 ? hw : 1;
  struct Case {
    std::optional<std::string> value;
    std::uint32_t count;
  };
  const Case cases[] = {
      {std::nullopt, platform_count},
      {"\xFF", platform_count},  // not UTF-8: as if unset
      {"0", 0},
      {"none", 0},
      {" +12ab", 12},
      {"1", 1},
      {"-1", 0xFFFFFFFF},  // low 32 bits
      {"4294967297", 1},   // 2^32 + 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("TARN_NUM_THREADS", c.value);
    EXPECT_EQ(configured_thread_count(), c.count);
  }
}

TEST(TaskConfigTest, StackSize) {
  constexpr std::uint64_t kGiB = 0x40000000;
  constexpr std::uint64_t kExtra = 131072;
  struct Case {
    std::optional<std::string> value;
    std::uint64_t bytes;
  };
  // KiB become bytes, rounded down to a multiple of 4096, before kExtra is added: "5" is 5120,
  // then 4096, then 135168. A rounded size of 0 selects the default, which gets no extra.
  const Case cases[] = {
      {std::nullopt, kGiB},
      {"\xFF", kGiB},
      {"", kGiB},
      {"abc", kGiB},
      {"0", kGiB},
      {"-8", kGiB},
      {"1", kGiB},  // 1024 bytes truncate to 0
      {"3", kGiB},
      {"4", 4096 + kExtra},
      {"5", 4096 + kExtra},
      {"8", 8192 + kExtra},
      {" 1024kb", 1048576 + kExtra},
      // 2^54 KiB is 2^64 bytes: wraps to 0, which means the default.
      {"18014398509481984", kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("TARN_STACK_SIZE_KB", c.value);
    EXPECT_EQ(thread_stack_size(), c.bytes);
  }
}

}  // namespace
}  // namespace formal::runtime
