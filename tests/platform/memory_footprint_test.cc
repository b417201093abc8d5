/*
 * Checks how the text of a process status file becomes a footprint in bytes, first from literal
 * strings, then from a file, then from the running process. The parser returns nothing when the
 * resident size is missing or a field it needs is malformed, so a caller never sees a half-filled
 * footprint. Sizes in the text are in kB and are multiplied by 1024.
 */
#include "platform/memory_footprint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

constexpr uint64_t kKiB = 1024;

TEST(MemoryFootprint, ParsesStatusLinesIntoBytes) {
  struct Case {
    std::string name;
    std::string text;
    // The first value is the anonymous size plus swap, the second the resident size. Without a
    // RssAnon line the resident size stands in for the anonymous one: 100 kB resident and 5 kB
    // swapped give 105 and 100. A missing swap line counts as zero.
    std::optional<MemoryFootprint> expected;
  };
  // The two largest sizes straddle the 64-bit limit: 18014398509481984 is 2^54, and times 1024
  // that is 2^64, one more than fits.
  const std::vector<Case> cases = {
      {"anonymous plus swap",
       "Name:\tx\nVmRSS:\t    9000 kB\nRssAnon:\t    1536 kB\nRssFile:\t  7000 kB\n"
       "VmSwap:\t      12 kB\n",
       MemoryFootprint{(1536 + 12) * kKiB, 9000 * kKiB}},
      {"no swap line", "VmRSS:\t100 kB\nRssAnon:\t40 kB\n", MemoryFootprint{40 * kKiB, 100 * kKiB}},
      {"older kernel without RssAnon", "VmRSS:\t100 kB\nVmSwap:\t5 kB\n",
       MemoryFootprint{105 * kKiB, 100 * kKiB}},
      {"last line without newline", "RssAnon:\t1 kB\nVmRSS:\t2 kB",
       MemoryFootprint{1 * kKiB, 2 * kKiB}},
      {"a longer name sharing the prefix is not the field", "VmRSSx:\t7 kB\nVmRSS:\t3 kB\n",
       MemoryFootprint{3 * kKiB, 3 * kKiB}},
      {"no resident size", "RssAnon:\t40 kB\nVmSwap:\t5 kB\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"no number", "VmRSS:\t kB\n", std::nullopt},
      {"another unit", "VmRSS:\t100 MB\n", std::nullopt},
      {"malformed anonymous size", "VmRSS:\t100 kB\nRssAnon:\t-4 kB\n", std::nullopt},
      {"bytes beyond 64 bits", "VmRSS:\t18014398509481984 kB\n", std::nullopt},
      {"largest size in bytes that fits", "VmRSS:\t18014398509481983 kB\nRssAnon:\t0 kB\n",
       MemoryFootprint{0, 18014398509481983 * kKiB}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_memory_footprint(c.text), c.expected) << c.name;
  }
}

TEST(MemoryFootprint, ReadsTheGivenStatusFile) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/memory_footprint_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "VmRSS:\t2048 kB\nRssAnon:\t1024 kB\nVmSwap:\t0 kB\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  EXPECT_EQ(read_memory_footprint(path), (MemoryFootprint{1024 * kKiB, 2048 * kKiB}));
  unlink(path);
  EXPECT_EQ(read_memory_footprint(path), std::nullopt);
}

TEST(MemoryFootprint, OwnProcessHasResidentMemory) {
  auto footprint = process_memory_footprint();
  ASSERT_TRUE(footprint);
  EXPECT_GT(footprint->resident_bytes, 0u);
  EXPECT_GT(footprint->physical_bytes, 0u);
}

}  // namespace
}  // namespace platform
