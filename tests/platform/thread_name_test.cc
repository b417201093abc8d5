#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform {
namespace {

TEST(ThreadNameTest, KeepsFullNameBeyondOsLimit) {
  std::string seen;
  std::thread t([&] {
    set_current_thread_name("kestrane-frame-reader");
    seen = current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen, "kestrane-frame-reader");
}

TEST(ThreadNameTest, UnnamedThreadHasEmptyName) {
  std::string seen = "x";
  std::thread t([&] { seen = current_thread_name(); });
  t.join();
  EXPECT_EQ(seen, "");
}

TEST(ThreadNameTest, OsNameIsCutToFifteenBytesOnCharacterBoundary) {
  struct Case {
    const char* name;
    const char* os;
  };
  const Case cases[] = {
      {"", ""},
      {"vo-vek", "vo-vek"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"kestrane-frame-reader", "kestrane-frame-"},
      {"tarn-dedicated-task", "tarn-dedicated-"},
      // 14 ASCII bytes then a two-byte character that would straddle the limit.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
      // 13 ASCII bytes then a two-byte character that fits exactly.
      {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_thread_name(c.name), c.os) << c.name;
  }
}

}  // namespace
}  // namespace platform
