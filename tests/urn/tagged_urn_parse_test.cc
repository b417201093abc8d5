// Parsing and canonical printing of tagged URNs: every state of the tag-text machine,
// every error text, and character (not byte) positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "urn/tagged_urn.h"
#include "urn/unicode.h"

namespace urn {
namespace {

// Checks what TaggedUrn::from_string makes of a text: the canonical print, the exact error
// display, the error object or the stored tag map. One table drives two tests: the first compares
// the parse with the row, and the second parses the canonical text again and expects an equal URN,
// unless the row says that its print is refused. Both take an empty error field as the sign that
// the input must parse. The other tests build their own inputs, up to 100,000 tags, and share no
// state with the table.
struct ParseCase {
  // A row that sets reparses has to spell out the empty error before it, since default arguments
  // can be left out just from the end. Literals arrive as C strings, so a text with a NUL byte
  // inside would be cut off there.
  ParseCase(std::string_view input, std::string_view canonical, std::string_view error = {},
            bool reparses = true)
      : input(input), canonical(canonical), error(error), reparses(reparses) {}

  std::string_view input;
  // Exactly one of the two: the canonical text of the parsed URN, or the error display.
  std::string_view canonical;
  // Both table tests branch on this field and not on canonical, so an error row left without its
  // text would be taken for a success row.
  std::string_view error;
  // Whether the canonical text parses back to the same URN (false only for the
  // documented cases whose printed form does not parse).
  bool reparses;
};

std::string describe(const common::Result<TaggedUrn, TaggedUrnError>& r) {
  return r.ok() ? "URN " + r->to_string() : "error " + r.error().to_string();
}

constexpr std::string_view kQ = "Invalid character in tag: ";

// Built on the first call and kept for the whole process, so the returned reference stays valid.
// The rows are views of string literals; a row made from a temporary std::string would dangle.
const std::vector<ParseCase>& cases() {
  static const std::vector<ParseCase> table = [] {
    // Positions in the error texts start at 0 after the first colon. In x:a b the a is 0 and the
    // space is 1; in x:a="x the quote is 2, the x is 3 and the end of input is 4.
    std::vector<ParseCase> t = {
        // The outer checks, in their order.
        {"", "", "Tagged URN cannot be empty"},
        {" media:x", "", "Tagged URN has leading or trailing whitespace: ' media:x'"},
        {"media:x ", "", "Tagged URN has leading or trailing whitespace: 'media:x '"},
        {"   ", "", "Tagged URN has leading or trailing whitespace: '   '"},
        {"\tmedia:x", "", "Tagged URN has leading or trailing whitespace: '\tmedia:x'"},
        {"media:x\u00A0", "", "Tagged URN has leading or trailing whitespace: 'media:x\u00A0'"},
        {"\u2003", "", "Tagged URN has leading or trailing whitespace: '\u2003'"},
        {"media", "", "Tagged URN must have a prefix followed by ':'"},
        {":x", "", "Tagged URN prefix cannot be empty"},
        {" :x", "", "Tagged URN has leading or trailing whitespace: ' :x'"},

        // No tags.
        {"media:", "media:"},
        {"media:;", "media:"},
        {"media:;;;", "media:"},

        // The prefix: full Unicode lowercasing, otherwise unrestricted.
        {"CAP:A=B", "cap:a=b"},
        {"MÉDIA:x", "média:x"},
        {"ΟΔΟΣ:x", "οδος:x"},
        {"İ:x", "i\u0307:x"},
        {"my urn:a", "my urn:a"},
        {"a=b;c\"d:e", "a=b;c\"d:e"},
        // Later colons belong to keys and values.
        {"x:a:b=c:d", "x:a:b=c:d"},
        {"cap:effect=none", "cap:effect=none"},
        {"cap:out=media:void", "cap:out=media:void"},
        {"cap:in=\"media:\";out=\"media:adapter-selection;fmt=json;record\"",
         "cap:in=media:;out=\"media:adapter-selection;fmt=json;record\""},

        // Tag start and separators.
        {"x:;;a;;b;", "x:a;b"},
        {"x:b;a;B2=1", "x:a;b;b2=1"},
        {"x:ab;a", "x:a;ab"},
        {"x:é;z", "x:z;é"},
        {"x:=a", "", "Invalid character in tag: invalid character '=' at position 0"},
        {"x:a;\"b\"", "", "Invalid character in tag: invalid character '\"' at position 2"},
        {"x:😀", "", "Invalid character in tag: invalid character '😀' at position 0"},

        // Markers and their spellings.
        {"x:a", "x:a"},
        {"x:a=*", "x:a"},
        {"x:a=\"*\"", "x:a"},
        {"x:a=?", "x:?a"},
        {"x:a=!", "x:!a"},
        {"x:?a", "x:?a"},
        {"x:a?", "x:?a"},
        {"x:!a", "x:!a"},
        {"x:a!", "x:!a"},
        {"x:a?;b", "x:?a;b"},
        {"x:a!;?b;c", "x:!a;?b;c"},

        // Qualified values.
        {"x:a?=v", "x:a?=v"},
        {"x:?a=v", "x:a?=v"},
        {"x:a!=v", "x:a!=v"},
        {"x:!a=v", "x:a!=v"},
        {"x:a?=\"V w\"", "x:a?=\"V w\""},
        {"x:a=\"?=b\"", "x:a?=b"},
        {"x:a=\"!=b\"", "x:a!=b"},
        {"x:a?=*", "",
         "Invalid character in tag: qualifier '?' on key 'a' cannot combine with sigil value '*': "
         "use a real value (e.g. '?a=v') or drop the qualifier"},
        {"x:a!=!", "",
         "Invalid character in tag: qualifier '!' on key 'a' cannot combine with sigil value '!': "
         "use a real value (e.g. '!a=v') or drop the qualifier"},
        {"x:?a=\"?\"", "",
         "Invalid character in tag: qualifier '?' on key 'a' cannot combine with sigil value '?': "
         "use a real value (e.g. '?a=v') or drop the qualifier"},
        {"x:a?=**", "x:a?=**"},

        // After a prefix qualifier.
        {"x:?=", "",
         "Invalid character in tag: expected key character after '?' qualifier, got '=' at "
         "position 1"},
        {"x:!;a", "",
         "Invalid character in tag: expected key character after '!' qualifier, got ';' at "
         "position 1"},
        {"x:?", "", "Tag key or value cannot be empty: qualifier '?' at end of input has no key"},
        {"x:a;!", "", "Tag key or value cannot be empty: qualifier '!' at end of input has no key"},

        // In a key.
        {"x:?a?", "",
         "Invalid character in tag: duplicate qualifier '?' at position 2: prefix and infix "
         "qualifiers cannot be combined on the same key 'a'"},
        {"x:!ab?", "",
         "Invalid character in tag: duplicate qualifier '?' at position 3: prefix and infix "
         "qualifiers cannot be combined on the same key 'ab'"},
        {"x:?A!", "",
         "Invalid character in tag: duplicate qualifier '!' at position 2: prefix and infix "
         "qualifiers cannot be combined on the same key 'a'"},
        {"x:a b", "", "Invalid character in tag: invalid character ' ' in key at position 1"},
        {"x:a,b", "", "Invalid character in tag: invalid character ',' in key at position 1"},
        {"x:Ab-c.d/e_f:G", "x:ab-c.d/e_f:g"},

        // After a suffix qualifier.
        {"x:a?x", "",
         "Invalid character in tag: expected '=' or ';' after 'a?' suffix qualifier, got 'x' at "
         "position 2"},
        {"x:Ab!?", "",
         "Invalid character in tag: expected '=' or ';' after 'ab!' suffix qualifier, got '?' at "
         "position 3"},

        // After "=".
        {"x:a=", "", "Tag key or value cannot be empty: empty value for key 'a'"},
        {"x:a=;b", "", "Tag key or value cannot be empty: empty value for key 'a'"},
        {"x:a?=", "", "Tag key or value cannot be empty: empty value for key 'a'"},
        {"x:a?=;", "", "Tag key or value cannot be empty: empty value for key 'a'"},
        {"x:a==", "", "Invalid character in tag: invalid character '=' in value at position 2"},
        {"x:a=,b", "", "Invalid character in tag: invalid character ',' in value at position 2"},
        {"x:a= b", "", "Invalid character in tag: invalid character ' ' in value at position 2"},

        // Unquoted values: A-Z lowercased, other letters kept (and then printed quoted).
        {"x:a=B", "x:a=b"},
        {"x:a=*?!", "x:a=*?!"},
        {"x:a=Ü", "x:a=\"Ü\""},
        {"x:a=b c", "",
         "Invalid character in tag: invalid character ' ' in unquoted value at "
         "position 3"},
        {"x:a=b=c", "",
         "Invalid character in tag: invalid character '=' in unquoted value at "
         "position 3"},
        {"x:a=b\"", "",
         "Invalid character in tag: invalid character '\"' in unquoted value at "
         "position 3"},

        // Quoted values: kept verbatim, escapes \" and \\ only.
        {"x:k=\"AbC\"", "x:k=\"AbC\""},
        {"x:a=\"b\"", "x:a=b"},
        {"x:a=\"b;c=d\"", "x:a=\"b;c=d\""},
        {"x:a=\"b c\"", "x:a=\"b c\""},
        {"x:a=\"q\\\"b\\\\s\"", "x:a=\"q\\\"b\\\\s\""},
        {"x:a=\"é\"", "x:a=é"},
        {"x:a=\"É\"", "x:a=\"É\""},
        {"x:a=\"\"", "", "Tag key or value cannot be empty: empty value for key 'a'"},
        {"x:a=\"x", "", "Unterminated quote at position 4"},
        {"x:a=\"x\\", "", "Unterminated quote at position 5"},
        {"x:a=\"x\\\"", "", "Unterminated quote at position 6"},
        {"x:a=\"\\n\"", "", "Invalid escape sequence at position 4 (only \" and \\ allowed)"},
        {"x:a=\"b\"c", "",
         "Invalid character in tag: expected ';' or end after quoted value, got 'c' at position "
         "5"},
        {"x:a=\"b\";c", "x:a=b;c"},

        // Finishing a tag: the checks and their order.
        {"x:a=1;a=2", "", "Duplicate tag key: a"},
        {"x:A;a", "", "Duplicate tag key: a"},
        {"x:a;?a", "", "Duplicate tag key: a"},
        {"x:123=v", "", "Tag key cannot be purely numeric: 123"},
        {"x:42", "", "Tag key cannot be purely numeric: 42"},
        {"x:?7", "", "Tag key cannot be purely numeric: 7"},
        {"x:1a=v", "x:1a=v"},
        {"x:٣=v", "x:٣=v"},
        {"x:Ⅻ=v", "x:Ⅻ=v"},

        // Documented cases whose printed text does not parse back.
        {"x:a=\"b,c\"", "x:a=b,c", "", false},
        {"x:a?=\"\"", "x:a?=", "", false},
        {"x:a!=\"\"", "x:a!=", "", false},
        {"x:a=\"\u00A0\"", "x:a=\u00A0", "", false},

        // Non-ASCII text: positions count characters, not bytes.
        {"x:é b", "", "Invalid character in tag: invalid character ' ' in key at position 1"},
        {"x:ключ=знач ение", "",
         "Invalid character in tag: invalid character ' ' in unquoted value at position 9"},
        {"x:é=\"ü", "", "Unterminated quote at position 4"},
        {"x:日本=\"語\\x\"", "", "Invalid escape sequence at position 6 (only \" and \\ allowed)"},
        {"x:ключ=€", "", "Invalid character in tag: invalid character '€' in value at position 5"},
        {"x:😀x=1", "", "Invalid character in tag: invalid character '😀' at position 0"},
        {"x:a😀", "", "Invalid character in tag: invalid character '😀' in key at position 1"},
        {"x:ÉCOLE=Été;b", "x:b;École=\"Été\""},
        {"x:ключ=значение;a", "x:a;ключ=значение"},

        // Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subsequence.
        {"x:a=\xff", "",
         "Invalid character in tag: invalid character '\uFFFD' in value at position 2"},
        {"x:a=\"\xff\xe2\x82\"", "x:a=\uFFFD\uFFFD", "", false},
        {"X\xC0:a", "x\uFFFD:a"},
        {"x:a=\"\xf0\x9f\x98\"\xff", "",
         "Invalid character in tag: expected ';' or end after quoted value, got '\uFFFD' at "
         "position 5"},
    };
    return t;
  }();
  return table;
}

// The ASSERT macros return from the test body, so the first row with the wrong kind of outcome
// ends the loop and later rows do not run. A wrong text fails through EXPECT and the loop goes on.
TEST(TaggedUrnParseTest, TextToCanonicalTextOrError) {
  for (const ParseCase& c : cases()) {
    // The brackets make a leading or trailing space in the input visible.
    SCOPED_TRACE(::testing::Message() << "input: [" << c.input << "]");
    const auto parsed = TaggedUrn::from_string(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok()) << describe(parsed);
      // Fixes the wording, the lowercased key and the position together: x:Ab!? has to name the
      // key 'ab' and position 3, with A, b and ! at 0 to 2.
      EXPECT_EQ(parsed.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << describe(parsed);
    // Canonical text sorts tags by key and uses one spelling per meaning: x:a=?, x:a? and x:?a all
    // print as x:?a.
    EXPECT_EQ(parsed->to_string(), c.canonical);
    std::ostringstream display;
    display << *parsed;
    EXPECT_EQ(display.str(), c.canonical);
  }
}

// Parses, prints, parses the print and prints once more. A loose spelling such as x:?a=v becomes
// x:a?=v in the first round, and the second round has to leave both the tags and the text as they
// are.
TEST(TaggedUrnParseTest, CanonicalTextParsesBackToTheSameUrn) {
  for (const ParseCase& c : cases()) {
    if (!c.error.empty()) continue;
    SCOPED_TRACE(::testing::Message() << "input: [" << c.input << "]");
    const auto first = TaggedUrn::from_string(c.input);
    ASSERT_TRUE(first.ok());
    const std::string text = first->to_string();
    // Holds for ill-formed input too: the bad byte in X\xC0:a is replaced by U+FFFD, so the
    // printed prefix is well-formed.
    EXPECT_TRUE(unicode::is_valid_utf8(text));
    const auto again = TaggedUrn::from_string(text);
    // Such a row must be refused, not merely skipped. The print of x:a?="" is x:a?=, which reads
    // as an empty value. If the printer comes to quote one of these values, this check fails and
    // the row's flag has to change with it.
    if (!c.reparses) {
      EXPECT_FALSE(again.ok()) << describe(again);
      continue;
    }
    ASSERT_TRUE(again.ok()) << describe(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(again->to_string(), text);
  }
}

// Compares error objects, where the table test sees the display alone. The payload keeps the whole
// input for a whitespace error, the lowercased key a for x:A;a, and the leading zeros of 0099.
TEST(TaggedUrnParseTest, ErrorsCarryKindAndPayload) {
  struct Case {
    std::string_view input;
    TaggedUrnError expected;
  };
  // The two position rows put é before the error, so that counting bytes would show. In x:a="é the
  // characters take 0 to 3 and the end is 4, where bytes would give 5. In x:é="\é" the backslash
  // is at 3, and the reported 4 is the character after it.
  const Case table[] = {
      {"", TaggedUrnError::empty()},
      {"media", TaggedUrnError::missing_prefix()},
      {":", TaggedUrnError::empty_prefix()},
      {"x:a ", TaggedUrnError::whitespace_in_input("x:a ")},
      {"x:A;a", TaggedUrnError::duplicate_key("a")},
      {"x:0099", TaggedUrnError::numeric_key("0099")},
      {"x:a=\"é", TaggedUrnError::unterminated_quote(4)},
      {"x:é=\"\\é\"", TaggedUrnError::invalid_escape_sequence(4)},
      {"x:a=", TaggedUrnError::empty_tag_component("empty value for key 'a'")},
      {"x:a b", TaggedUrnError::invalid_character("invalid character ' ' in key at position 1")},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.input);
    const auto parsed = TaggedUrn::from_string(c.input);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.expected);
    EXPECT_EQ(parsed.error().kind(), c.expected.kind());
  }
}

// A tag's meaning is kept in its value string. A bare key or =* is stored as *, the spellings with
// a lone ? or ! as that sign, and a qualified value with its qualifier in front, as ?=v. The
// quoted "?=w" therefore ends up like bo?=w, and the map no longer tells which was written.
TEST(TaggedUrnParseTest, StoredValuesEncodeTheWrittenForm) {
  // Case is settled before storing: the unquoted V of ?c=V is kept as v, while the quoted A;b
  // keeps its capital and its semicolon and loses just the quotes.
  const auto urn = TaggedUrn::from_string(
      "x:m;any=*;?o;p?;!n;q!;ao?=v;bo=\"?=w\";?c=V;pn!=v;!d=v;e=v;f=?;g=!;h=\"A;b\"");
  ASSERT_TRUE(urn.ok()) << urn.error();
  const TagMap expected = {
      {"m", "*"},   {"any", "*"},  {"o", "?"},    {"p", "?"},   {"n", "!"},
      {"q", "!"},   {"ao", "?=v"}, {"bo", "?=w"}, {"c", "?=v"}, {"pn", "!=v"},
      {"d", "!=v"}, {"e", "v"},    {"f", "?"},    {"g", "!"},   {"h", "A;b"},
  };
  EXPECT_EQ(urn->tags(), expected);
  EXPECT_EQ(urn->prefix(), "x");
}

// Deep or long inputs go through the machine without recursion and in n log n.
TEST(TaggedUrnParseTest, HundredThousandTags) {
  // Enough tags for quadratic work to show: comparing each key with those before it would take
  // about five billion comparisons.
  constexpr int kTags = 100000;
  std::vector<std::string> keys;
  keys.reserve(kTags);
  for (int i = 0; i < kTags; ++i) keys.push_back("k" + std::to_string(i));
  // Written in reverse key order, with every tag form the printer knows.
  std::vector<std::string> sorted = keys;
  // Byte order, not number order: k10 comes before k2. The first key is k0 and the last is k99999.
  std::sort(sorted.begin(), sorted.end());
  std::string text = "X:";
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    // Counts down from the greatest key, so i is the writing position and not the number in the
    // key: k99999 has i = 0 and k99998 has i = 1.
    const std::size_t i = it - sorted.rbegin();
    // Spreads the four forms evenly, 25,000 keys each. The text begins
    // X:k99999;?k99998;k99997!=V2;k99996="Q;3"; and goes on in that pattern.
    switch (i % 4) {
      case 0:
        text += *it;
        break;
      case 1:
        text += "?" + *it;
        break;
      case 2:
        text += *it + "!=V" + std::to_string(i);
        break;
      case 3:
        // The semicolon must not end the tag here, and the printer has to quote the value again or
        // the second parse would split it.
        text += *it + "=\"Q;" + std::to_string(i) + "\"";
        break;
    }
    text += ";";
  }
  const auto urn = TaggedUrn::from_string(text);
  ASSERT_TRUE(urn.ok()) << urn.error();
  EXPECT_EQ(urn->tags().size(), static_cast<std::size_t>(kTags));
  const std::string canonical = urn->to_string();
  EXPECT_TRUE(canonical.starts_with("x:"));
  // Keys come out in byte order.
  EXPECT_EQ(urn->tags().begin()->first, sorted.front());
  EXPECT_EQ(urn->tags().rbegin()->first, sorted.back());
  const auto again = TaggedUrn::from_string(canonical);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *urn);
  EXPECT_EQ(again->to_string(), canonical);

  // A duplicate at the very end is still found.
  const auto dup = TaggedUrn::from_string(canonical + ";" + sorted[kTags / 2] + "=z");
  // The canonical text has no semicolon at its end, so one was added before the extra tag. Keys
  // alone decide the clash, whatever form or value the first tag has.
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), TaggedUrnError::duplicate_key(sorted[kTags / 2]));
}

TEST(TaggedUrnParseTest, LongRunsAndLongValues) {
  const std::string separators(200000, ';');
  // Each run is 200,000 empty tags, which are skipped and leave nothing in the map.
  const auto runs = TaggedUrn::from_string("x:" + separators + "a" + separators);
  ASSERT_TRUE(runs.ok());
  EXPECT_EQ(runs->to_string(), "x:a");

  std::string value;
  for (int i = 0; i < 100000; ++i) value += "é\\\"";  // é, then an escaped quote
  const auto quoted = TaggedUrn::from_string("x:a=\"" + value + "\"");
  ASSERT_TRUE(quoted.ok());
  // size() counts bytes. One round is é, a backslash and a quote, 4 bytes of input; unescaping
  // drops the backslash, so 3 bytes per round are stored.
  EXPECT_EQ(quoted->get_tag("a")->size(), 100000u * 3);
  // The error position after 300,000 characters (400,000 bytes).
  const auto bad = TaggedUrn::from_string("x:a=\"" + value + "\\n\"");
  ASSERT_FALSE(bad.ok());
  // The key, = and opening quote take 0 to 2, so the value starts at 3. The last backslash is
  // 300,000 characters on, at 300003, and the error reports the n after it, 300004.
  EXPECT_EQ(bad.error(), TaggedUrnError::invalid_escape_sequence(3 + 300000 + 1));
}

}  // namespace
}  // namespace urn
