/*
 * Checks that a version 7 id begins with its millisecond count, carries the version and variant
 * marks, prints as lower-case hex in byte order, and still differs between ids made for the same
 * millisecond.
 */
#include "vek/runtime/utils/uuid_v7.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vek::utils {
namespace {

TEST(UuidV7, TimeVersionAndVariantBits) {
  const uint64_t millis = 0x0190F5A4ABCDull;
  const UuidBytes id = new_uuid_v7(millis);
  const std::string text = uuid_text(id);
  ASSERT_EQ(text.size(), 36u);
  // The 48-bit time fills the first twelve hex digits, split by the hyphen after eight.
  EXPECT_EQ(text.substr(0, 13), "0190f5a4-abcd");
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[13], '-');
  EXPECT_EQ(text[18], '-');
  EXPECT_EQ(text[23], '-');
  EXPECT_EQ(text[14], '7');
  // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(UuidV7, TextIsLowerCaseHyphenatedHex) {
  UuidBytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(uuid_text(bytes), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
}

TEST(UuidV7, SameMillisecondStillGivesDistinctIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(uuid_text(new_uuid_v7(1)));
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vek::utils
