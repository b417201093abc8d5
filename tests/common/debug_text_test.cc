#include "common/debug_text.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(DebugTextTest, EachByteHasOneEscapedForm) {
  struct Case {
    unsigned char byte;
    const char* with_nul_by_name;
    const char* without;
  };
  const Case cases[] = {
      {'"', "\\\"", "\\\""},       {'\\', "\\\\", "\\\\"},     {'\n', "\\n", "\\n"},
      {'\r', "\\r", "\\r"},        {'\t', "\\t", "\\t"},       {0x00, "\\0", "\\u{0}"},
      {0x01, "\\u{1}", "\\u{1}"},  {0x1f, "\\u{1f}", "\\u{1f}"}, {0x7f, "\\u{7f}", "\\u{7f}"},
      {'a', "a", "a"},             {' ', " ", " "},            {0x80, "\x80", "\x80"},
      {0xff, "\xff", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // Starting from a non-empty string shows that the function appends and does not overwrite.
    std::string named = "<";
    append_debug_escaped(named, c.byte, true);
    EXPECT_EQ(named, std::string("<") + c.with_nul_by_name);
    std::string plain;
    append_debug_escaped(plain, c.byte, false);
    EXPECT_EQ(plain, c.without);
  }
}

TEST(DebugTextTest, QuotedTextKeepsUtf8AndEscapesTheRest) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length 5 is given because the text would otherwise end at its NUL.
  EXPECT_EQ(debug_quoted(std::string("x\0y\n\x1b", 5)), "\"x\\0y\\n\\u{1b}\"");
  EXPECT_EQ(debug_quoted("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace common
