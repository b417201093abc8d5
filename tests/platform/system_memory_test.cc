/*
 * Checks that the kB figure on a MemTotal line comes back in bytes, that text without a usable
 * figure gives nullopt, and that the running machine reports a nonzero total.
 */
#include "platform/system_memory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(SystemMemory, ReadsMemTotalFromMeminfoText) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<uint64_t> expected;
  };
  // The last case is 2^54 kB: times 1024 that is 2^64, one more than uint64_t holds, so the result
  // must be nullopt and not a wrapped 0.
  const std::vector<Case> cases = {
      {"first line", "MemTotal:       16384 kB\nMemFree:  10 kB\n", 16384ull * 1024},
      {"later line without newline", "MemFree: 1 kB\nMemTotal:\t2 kB", 2048},
      {"missing", "MemFree: 1 kB\n", std::nullopt},
      {"no number", "MemTotal:  kB\n", std::nullopt},
      {"another unit", "MemTotal: 4 MB\n", std::nullopt},
      {"beyond 64 bits in bytes", "MemTotal: 18014398509481984 kB\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_meminfo_total(c.text), c.expected) << c.name;
  }
}

TEST(SystemMemory, ThisMachineReportsItsMemory) {
  // Every Linux machine running the tests has some memory and reports it.
  EXPECT_GT(total_physical_memory(), 0u);
}

}  // namespace
}  // namespace platform
