/*
 * Checks two text helpers that work on raw bytes: one finds the first place where a string is not
 * valid UTF-8, the other trims white space from both ends by Unicode's definition and not just
 * ASCII's.
 */
#include "cartridge/base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cartridge {
namespace {

TEST(Utf8Test, FindsTheFirstFault) {
  struct Case {
    std::string text;
    // Byte offset where the faulty sequence starts, not the byte that spoils it: x followed by E2
    // 9C gives 1, the place of the lead byte E2. nullopt means valid text.
    std::optional<size_t> offset;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80", std::nullopt},
      {"\xF4\x8F\xBF\xBF", std::nullopt},  // U+10FFFF
      {"ab\xFF", 2},                       // never a lead byte
      {"\xC0\x80", 0},                     // overlong NUL
      {"\xE0\x80\x80", 0},                 // overlong
      {"\xED\xA0\x80", 0},                 // surrogate
      {"\xF4\x90\x80\x80", 0},             // above U+10FFFF
      {"x\xE2\x9C", 1},                    // cut short
      {"\x80", 0},                         // lone continuation
  };
  for (const Case& c : cases) {
    auto fault = find_utf8_fault(c.text);
    if (!c.offset) {
      EXPECT_FALSE(fault) << c.text;
    } else {
      ASSERT_TRUE(fault) << c.text;
      EXPECT_EQ(fault->offset, *c.offset);
      EXPECT_NE(fault->describe().find("index " + std::to_string(*c.offset)), std::string::npos);
    }
  }
}

TEST(UnicodeWhiteSpaceTest, TrimsTheWhiteSpaceProperty) {
  EXPECT_EQ(trim_unicode_white_space(" \t\v\f\r\n a b \xC2\x85\xC2\xA0\xE2\x80\x80\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(
      trim_unicode_white_space("\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"),
      "x");
  EXPECT_EQ(trim_unicode_white_space("   "), "");
  // Zero-width space and BOM are not white space.
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
  // A non-UTF-8 byte stops trimming and stays.
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
  // A lone A0 is not the no-break space, which is C2 A0 in UTF-8, so it is kept like the FF above.
  EXPECT_EQ(trim_unicode_white_space("\xA0"), "\xA0");
}

}  // namespace
}  // namespace cartridge
