// Buffers taken from the kernel in whole pages: fresh ones read as zeros, and a large one can
// have its pages faulted in before it is filled, without a byte changing.
#include "platform/page_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// How many of the pages of [data, data + length) are in memory now.
size_t resident_pages(void* data, size_t length) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((length + page - 1) / page);
  if (::mincore(data, length, in_core.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

bool all_zero(const uint8_t* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

TEST(PageMemory, PopulatedPagesAreInMemoryAndStillZero) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    size_t length;        // mapped
    size_t populate;      // asked to be faulted in
    bool expect_faulted;  // all of `populate` resident at once
  };
  const Case cases[] = {
      {"large range, split among threads", size_t{96} << 20, size_t{96} << 20, true},
      {"only a prefix of the buffer", size_t{80} << 20, (size_t{40} << 20) + 3 * page + 5, true},
      {"small range left to fault in later", size_t{4} << 20, size_t{4} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* data = map_pages(c.length);
    ASSERT_NE(data, nullptr);
    populate_pages(data, c.populate);
    const size_t populated_pages = (c.populate + page - 1) / page;
    if (c.expect_faulted) {
      EXPECT_EQ(resident_pages(data, c.populate), populated_pages);
    }
    auto* bytes = static_cast<uint8_t*>(data);
    EXPECT_TRUE(all_zero(bytes, c.length));
    // Still an ordinary buffer: written and read back.
    std::memset(bytes + c.length - 10, 0x5a, 10);
    EXPECT_EQ(bytes[c.length - 1], 0x5a);
    unmap_pages(data, c.length);
  }
}

TEST(PageMemory, PopulatingNothingDoesNothing) {
  populate_pages(nullptr, size_t{64} << 20);
  void* data = map_pages(size_t{1} << 20);
  ASSERT_NE(data, nullptr);
  populate_pages(data, 0);
  unmap_pages(data, size_t{1} << 20);
}

}  // namespace
}  // namespace platform
