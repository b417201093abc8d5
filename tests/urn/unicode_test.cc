/*
 * Runs UTF-8 text through decoding, repair, printable escaping, property lookup and case mapping.
 * In the first two tests a row passes through several functions whose answers must agree: the
 * expected code points, re-encoded, equal the repaired text, and printable text is valid and
 * unchanged by a second pass. The case tables compare whole strings, because one letter can become
 * several and a sigma depends on its neighbours.
 */
#include "urn/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace urn::unicode {
namespace {

// Ends only because next_code_point moves pos forward on each call, on ill-formed bytes too; a
// call that left pos in place would loop here forever.
std::vector<char32_t> decode_all(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

TEST(UnicodeTest, DecodesWithOneReplacementPerMaximalIllFormedSubsequence) {
  struct Case {
    std::string_view bytes;
    std::vector<char32_t> expected;
    bool valid;
  };
  const char32_t R = kReplacementCharacter;
  // A sequence that starts correctly and breaks off costs one R, so F0 9F 98 gives one. ED allows
  // only 80 to 9F next, so in ED A0 80 each byte costs its own R. The literal is split before "a"
  // because the hex escape would take it as another digit.
  const Case table[] = {
      {"a\u00e9\u20ac\U0001F600", {'a', 0xE9, 0x20AC, 0x1F600}, true},
      {"\xEF\xBF\xBD", {R}, true},   // a real U+FFFD
      {"\xF0\x9F\x98", {R}, false},  // truncated sequence
      {"\xF0\x9F\x98"
       "a",
       {R, 'a'},
       false},
      {"\xC0\xAF", {R, R}, false},                // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", {R, R, R}, false},         // overlong three-byte form
      {"\xED\xA0\x80", {R, R, R}, false},         // surrogate
      {"\xF4\x90\x80\x80", {R, R, R, R}, false},  // above U+10FFFF
      {"\xE2\x82"
       "\xE2\x82\xAC",
       {R, 0x20AC},
       false},
      {"\x80\xBF", {R, R}, false},
      {"\xFF", {R}, false},
      {"", {}, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_all(c.bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    std::string encoded;
    for (char32_t ch : c.expected) append_utf8(encoded, ch);
    EXPECT_EQ(to_valid_utf8(c.bytes), encoded);
    std::string in_place(c.bytes);
    make_valid_utf8(in_place);
    EXPECT_EQ(in_place, encoded);
  }
}

TEST(UnicodeTest, PrintableTextEscapesControlsAndReplacesIllFormedBytes) {
  struct Case {
    std::string_view bytes;
    std::string_view shown;
  };
  // Tab passes unchanged while newline and carriage return are escaped. The NUL row states its
  // length, 3+1+4+1+3+1 = 13, since a view made from a plain pointer stops at the NUL. Backslashes
  // already present are not doubled, or the second pass below would change the text.
  const Case table[] = {
      {"plain text: a/b.safetensors", "plain text: a/b.safetensors"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"line\nsplit\r\ttab", "line\\nsplit\\r\ttab"},
      {std::string_view("nul\0bell\x07"
                        "del\x7f",
                        13),
       "nul\\u{0}bell\\u{7}del\\u{7f}"},
      {"csi \xC2\x9B and nel \xC2\x85", "csi \\u{9b} and nel \\u{85}"},
      {"bad \xFF\xC0\xAF end", "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"caf\u00e9 \u20ac \\x41 kept", "caf\u00e9 \u20ac \\x41 kept"},
      {"", ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const std::string shown = to_printable_text(c.bytes);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(is_valid_utf8(shown));
    EXPECT_EQ(to_printable_text(shown), shown) << "a second pass changes nothing";
  }
}

TEST(UnicodeTest, Properties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\u00A0', U'\u2003', U'\u3000', U'\u0085'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'a', U'_', U'\u200B', U'\uFEFF'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'a', U'Z', U'é', U'ж', U'日', U'\u0345'}) {
    EXPECT_TRUE(is_alphabetic(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'1', U'-', U'€', U'😀', U'\uFFFD'}) {
    EXPECT_FALSE(is_alphabetic(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'0', U'٣', U'Ⅻ', U'½', U'²'}) {
    EXPECT_TRUE(is_numeric(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'a', U'-', U'€'}) {
    EXPECT_FALSE(is_numeric(c)) << static_cast<int>(c);
  }
  // Ⅻ is in the numeric list too, so the properties overlap. The titlecase ǅ below does not count
  // as uppercase.
  for (char32_t c : {U'A', U'É', U'Ж', U'Ⅻ', U'\u24B6'}) {
    EXPECT_TRUE(is_uppercase(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'a', U'1', U'ǅ', U'ß'}) {
    EXPECT_FALSE(is_uppercase(c)) << static_cast<int>(c);
  }
}

TEST(UnicodeTest, FullLowercaseMapping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case table[] = {
      {"ABC-xyz_09", "abc-xyz_09"},
      {"ÉCOLE", "école"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ΣΑ", "σα"},      // not final
      {"İ", "i\u0307"},  // one letter becomes two characters
      {"ǅ", "ǆ"},
      {"ẞ", "ß"},
      {"Iı", "iı"},          // no Turkish rules
      {"\xFFZ", "\uFFFDz"},  // ill-formed input is made well-formed
      {"", ""},
  };
  // The byte length can change either way: İ grows from 2 bytes to 3, ẞ shrinks from 3 to 2.
  for (const Case& c : table) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  }
}

TEST(UnicodeTest, FullUppercaseMapping) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case table[] = {
      {"abc-XYZ_09", "ABC-XYZ_09"},
      {"école", "ÉCOLE"},
      {"straße", "STRASSE"},  // one letter becomes two
      {"ﬃ", "FFI"},           // a ligature becomes three
      {"ǆ", "Ǆ"},
      {"iı", "II"},          // no Turkish rules; dotless i maps to plain I
      {"\xFFz", "\uFFFDZ"},  // ill-formed input is made well-formed
      {"", ""},
  };
  for (const Case& c : table) {
    EXPECT_EQ(to_upper(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace urn::unicode
