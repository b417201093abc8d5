/*
 * Checks a pull-style JSON reader: the caller asks for the next value, element or typed scalar,
 * and a false answer means the reason is held in error(). A table of malformed texts pins each
 * message with its line and column, and later tests cover decoding, number kinds, the nesting
 * limit and rewinding. The reader keeps its first error until it is reset to an earlier mark, so
 * the order of calls matters in the tests that go on after a failure.
 */
#include "common/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/json/error.h"

namespace common::json {
namespace {

// Reads one whole document of any shape; the error when it does not read.
std::optional<Error> check(std::string_view text) {
  // Skipping a value still validates it in full, and finish then allows nothing but blanks up to
  // the end. The two are joined by a short circuit, so finish is not tried on a reader that has
  // already failed.
  Reader r(text);
  if (r.skip_value() && r.finish()) return std::nullopt;
  return r.error();
}

struct SyntaxCase {
  std::string_view name;
  std::string_view text;
  std::string_view message;
  std::size_t line;
  std::size_t column;
};

class SyntaxErrorTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrorTest, MessageAndPosition) {
  const SyntaxCase& c = GetParam();
  auto error = check(c.text);
  // Stops here when the text was accepted, since the error is dereferenced below.
  ASSERT_TRUE(error.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(error->message, c.message);
  EXPECT_EQ(error->line, c.line);
  EXPECT_EQ(error->column, c.column);
}

// Columns point at the byte the reader failed on; an early end fails one past the last byte.
INSTANTIATE_TEST_SUITE_P(
    Table, SyntaxErrorTest,
    ::testing::Values(
        SyntaxCase{"Empty", "", "EOF while parsing a value", 1, 1},
        SyntaxCase{"OnlyBlanks", "  \n ", "EOF while parsing a value", 2, 2},
        SyntaxCase{"OpenArray", "[", "EOF while parsing a list", 1, 2},
        SyntaxCase{"ArrayAfterComma", "[1,", "EOF while parsing a value", 1, 4},
        SyntaxCase{"ArrayMissingComma", "[1 2]", "expected `,` or `]`", 1, 4},
        SyntaxCase{"ArrayTrailingComma", "[3, 7,]", "trailing comma", 1, 7},
        SyntaxCase{"ArrayLeadingComma", "[,1]", "expected value", 1, 2},
        SyntaxCase{"OpenObject", "{", "EOF while parsing an object", 1, 2},
        SyntaxCase{"ObjectAfterKey", "{\"a\"", "EOF while parsing an object", 1, 5},
        SyntaxCase{"ObjectMissingColon", "{\"a\" 1}", "expected `:`", 1, 6},
        SyntaxCase{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma", 1, 8},
        SyntaxCase{"ObjectAfterComma", "{\"a\":1,", "EOF while parsing a value", 1, 8},
        SyntaxCase{"ObjectMissingComma", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        SyntaxCase{"ObjectNumberKey", "{1:2}", "key must be a string", 1, 2},
        SyntaxCase{"ObjectMissingValue", "{\"a\":}", "expected value", 1, 6},
        SyntaxCase{"UnterminatedString", "\"abc", "EOF while parsing a string", 1, 5},
        SyntaxCase{"ShortNull", "nul", "EOF while parsing a value", 1, 4},
        SyntaxCase{"BadNull", "nulx", "expected ident", 1, 4},
        SyntaxCase{"BadTrue", "tru e", "expected ident", 1, 4},
        SyntaxCase{"Capitalised", "True", "expected value", 1, 1},
        SyntaxCase{"BareWord", "x", "expected value", 1, 1},
        SyntaxCase{"ByteOrderMark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
        SyntaxCase{"TextAfterValue", "[1] x", "trailing characters", 1, 5},
        SyntaxCase{"SecondValue", "\"ok\" \"second\"", "trailing characters", 1, 6},
        SyntaxCase{"ExtraBrace", "{\"a\":1}}", "trailing characters", 1, 8},
        SyntaxCase{"LeadingZero", "01", "invalid number", 1, 2},
        SyntaxCase{"NegativeLeadingZero", "-012", "invalid number", 1, 3},
        SyntaxCase{"LoneMinus", "-", "invalid number", 1, 2},
        SyntaxCase{"MinusLetter", "-a", "invalid number", 1, 2},
        SyntaxCase{"BareFraction", "1.", "invalid number", 1, 3},
        SyntaxCase{"FractionWithoutDigits", "1.e5", "invalid number", 1, 3},
        SyntaxCase{"BareExponent", "1e", "invalid number", 1, 3},
        SyntaxCase{"SignedBareExponent", "1e+", "invalid number", 1, 4},
        SyntaxCase{"PlusSign", "+1", "expected value", 1, 1},
        SyntaxCase{"LeadingDot", ".5", "expected value", 1, 1},
        SyntaxCase{"HugeNumber", "1e400", "number out of range", 1, 5},
        SyntaxCase{"HugeNegative", "[-1e400]", "number out of range", 1, 7},
        SyntaxCase{"HugeSkippedNumber", "{\"x\":1e999}", "number out of range", 1, 10},
        SyntaxCase{"BadEscape", "\"a\\x\"", "invalid escape", 1, 4},
        SyntaxCase{"BadHexEscape", "\"\\u12G4\"", "invalid escape", 1, 6},
        SyntaxCase{"ShortHexEscape", "\"\\u12", "EOF while parsing a string", 1, 6},
        SyntaxCase{"LeadingSurrogateAlone", "\"\\uD800\"", "lone leading surrogate in hex escape",
                   1, 8},
        SyntaxCase{"LeadingSurrogateThenEscape", "\"\\uD800\\n\"",
                   "lone leading surrogate in hex escape", 1, 9},
        SyntaxCase{"LeadingSurrogateThenLetter", "\"\\uD800\\u0041\"",
                   "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{"TwoLeadingSurrogates", "\"\\uD800\\uD800\"",
                   "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{"TrailingSurrogateAlone", "\"\\uDC00\"", "lone trailing surrogate in hex escape",
                   1, 7},
        SyntaxCase{"ControlCharacter", "\"a\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        SyntaxCase{"RawLineFeedInString", "\"a\nb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        SyntaxCase{"TruncatedSequence", "\"\xC3\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"StrayContinuation", "\"\x80\"", "invalid unicode code point", 1, 2},
        SyntaxCase{"OverlongTwoBytes", "\"\xC0\x80\"", "invalid unicode code point", 1, 2},
        SyntaxCase{"OverlongThreeBytes", "\"\xE0\x80\x80\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"EncodedSurrogate", "\"\xED\xA0\x80\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"BeyondUnicode", "\"\xF4\x90\x80\x80\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"InvalidLead", "\"\xFF\"", "invalid unicode code point", 1, 2},
        SyntaxCase{"SequenceCutByEnd", "\"\xE2\x82", "EOF while parsing a string", 1, 4},
        SyntaxCase{"LaterLine", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
        SyntaxCase{"TrailingOnLaterLine", "[1]\n\n  x", "trailing characters", 3, 3},
        SyntaxCase{"EndAfterLineFeed", "[\"a\"\n", "EOF while parsing a list", 2, 1}),
    [](const ::testing::TestParamInfo<SyntaxCase>& info) { return std::string(info.param.name); });

// These texts mark the edges of what is accepted. A repeated key is no error at this level, the
// byte 0x7f may stand raw in a string although bytes up to 0x1f may not, and 1e-400 underflows
// quietly while 1e400 is refused as out of range.
TEST(ReaderTest, AcceptsWellFormedDocuments) {
  for (std::string_view text :
       {"  {\"a\": [1, -2, 3.5e1, true, false, null, \"x\\u00e9\\ud83d\\ude00\"]}\r\n\t", "[]",
        "{}", "[[]]", "0", "-0", "\"\"", "\"\\u0000\"", "\"\x7f\"",
        "\"\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9\"", "1E2", "1e-400", "[1]\n\n  ",
        "{\"a\":1,\"a\":2}"}) {
    EXPECT_EQ(check(text), std::nullopt) << text;
  }
}

TEST(ReaderTest, StringsAreUnescapedToUtf8) {
  // The surrogate pair D83D DE00 joins into one code point: 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600, which is the four bytes F0 9F 98 80. The é appears twice, once as an escape and once
  // as raw bytes, and both give the same output.
  Reader r("\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\u20AC\\uD83D\\uDE00\xC3\xA9\"");
  std::string s;
  ASSERT_TRUE(r.read_string(s)) << r.error().to_string();
  EXPECT_EQ(s, "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9");

  // The string filled above is reused on purpose: the read must replace the old content. An
  // escaped NUL is ordinary content, so the expected text needs its length.
  Reader nul("\"x\\u0000y\"");
  ASSERT_TRUE(nul.read_string(s));
  EXPECT_EQ(s, std::string("x\0y", 3));
}

TEST(ReaderTest, NumbersKeepTheirKind) {
  struct NumberCase {
    std::string_view text;
    Number::Type type;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  using T = Number::Type;
  // Integers stay exact as long as they fit: up to 2^64 - 1 as unsigned, and down to -2^63 as
  // signed when there is a minus sign. One step beyond either end becomes a float, as does any
  // fraction or exponent, so 1E2 is the float 100. Note that -0 is a signed integer and loses its
  // sign.
  const NumberCase cases[] = {
      {"0", T::kUnsigned, 0, 0, 0},
      {"18446744073709551615", T::kUnsigned, std::numeric_limits<std::uint64_t>::max(), 0, 0},
      {"18446744073709551616", T::kFloat, 0, 0, 18446744073709551616.0},
      {"-9223372036854775808", T::kSigned, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {"-9223372036854775809", T::kFloat, 0, 0, -9223372036854775809.0},
      {"-1", T::kSigned, 0, -1, 0},
      {"-0", T::kSigned, 0, 0, 0},
      {"2.5E-3", T::kFloat, 0, 0, 0.0025},
      {"1E2", T::kFloat, 0, 0, 100},
      {"1e-400", T::kFloat, 0, 0, 0},
      {"1.7976931348623157e308", T::kFloat, 0, 0, 1.7976931348623157e308},
  };
  for (const NumberCase& c : cases) {
    Reader r(c.text);
    Number n;
    ASSERT_TRUE(r.read_number(n)) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(n.type, c.type) << c.text;
    // The fields of the kinds that were not read must stay zero, so all three are compared in
    // every case.
    EXPECT_EQ(n.u, c.u) << c.text;
    EXPECT_EQ(n.i, c.i) << c.text;
    EXPECT_EQ(n.f, c.f) << c.text;
  }
  Reader negative_zero("-0.0");
  Number n;
  ASSERT_TRUE(negative_zero.read_number(n));
  // Negative zero compares equal to zero, so only the sign bit can show that it was kept.
  EXPECT_TRUE(std::signbit(n.f));
}

TEST(ReaderTest, NestingLimitIsExact) {
  const int limit = Reader::kMaxDepth;
  // Pins the number itself, so that changing the constant is a visible decision and not just a
  // shift of the inputs below.
  ASSERT_EQ(limit, 127);
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(check(nested(limit)), std::nullopt);

  auto error = check(nested(limit + 1));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "recursion limit exceeded");
  // With 128 brackets the failure is at the 128th, the first one past the limit, and not at the
  // end of the text.
  EXPECT_EQ(error->column, static_cast<std::size_t>(limit + 1));

  // Arrays and objects count together.
  std::string mixed;
  // Even levels open an object and odd ones an array: 64 objects and 63 arrays make 127 levels.
  // The last level, 126, is an object, so a plain value must follow its key.
  for (int i = 0; i < limit; ++i) mixed += (i % 2 == 0) ? "{\"k\":" : "[";
  std::string closing;
  // Runs backwards, because the innermost level has to be closed first.
  for (int i = limit - 1; i >= 0; --i) closing += (i % 2 == 0) ? "}" : "]";
  EXPECT_EQ(check(mixed + "1" + closing), std::nullopt);
  // The extra array is level 128, although neither arrays nor objects reach the limit by
  // themselves.
  error = check(mixed + "[1]" + closing);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "recursion limit exceeded");
}

TEST(ReaderTest, DeepInputFailsWithoutExhaustingTheStack) {
  // The limit is hit at the 128th bracket, so the depth reached does not grow with the length of
  // the input.
  auto error = check(std::string(1'000'000, '['));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "recursion limit exceeded");
}

TEST(ReaderTest, ErrorsAreStickyAndFirstOneWins) {
  Reader r("[1, x, y]");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(r.next_element());
  ASSERT_TRUE(r.skip_value());
  ASSERT_TRUE(r.next_element());
  // The bad element is the x, the fifth byte; the checks that follow must not move the reader past
  // it.
  EXPECT_FALSE(r.skip_value());
  // An element is still unread here, so this false comes from the stored error. A loop over
  // elements must therefore look at the error once it ends.
  EXPECT_FALSE(r.next_element());
  // A later failure is reported as false too, but does not replace the first message or its
  // column.
  EXPECT_FALSE(r.fail("later"));
  EXPECT_FALSE(r.peek().has_value());
  EXPECT_EQ(r.error().message, "expected value");
  EXPECT_EQ(r.error().column, 5u);
}

TEST(ReaderTest, MarkRewindsToReadAValueAgain) {
  Reader r(" {\"a\": [1, 2]} ");
  ASSERT_TRUE(r.peek().has_value());
  // The mark is taken after peek and before the failing read, so it stands for a state without an
  // error.
  Reader::Mark start = r.mark();
  std::string s;
  EXPECT_FALSE(r.read_string(s));
  EXPECT_EQ(r.error().message, "invalid type: map, expected a string");
  // Going back to the mark restores the position and also clears the error; without that, the
  // sticky error would make the skip below fail.
  r.reset(start);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.skip_value());
  EXPECT_TRUE(r.finish());
}

TEST(ReaderTest, TypedScalarsDescribeWhatTheyFound) {
  struct TypeCase {
    std::string_view text;
    std::string_view message;
    std::size_t column;
  };
  // A scalar is consumed before it is refused, so the column is that of its last byte: 4 for null,
  // 6 for false after one blank. Arrays and objects are refused at their opening bracket, hence
  // column 1. Floats keep a form that tells them from integers, such as 2.0.
  const TypeCase cases[] = {
      {"null", "invalid type: null, expected a string", 4},
      {"true", "invalid type: boolean `true`, expected a string", 4},
      {" false", "invalid type: boolean `false`, expected a string", 6},
      {"12", "invalid type: integer `12`, expected a string", 2},
      {"-3", "invalid type: integer `-3`, expected a string", 2},
      {"1.5", "invalid type: floating point `1.5`, expected a string", 3},
      {"2.0", "invalid type: floating point `2.0`, expected a string", 3},
      {"1e20", "invalid type: floating point `1e20`, expected a string", 4},
      {"[1]", "invalid type: sequence, expected a string", 1},
      {"{\"a\":1}", "invalid type: map, expected a string", 1},
  };
  for (const TypeCase& c : cases) {
    Reader r(c.text);
    std::string s;
    EXPECT_FALSE(r.read_string(s));
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  // The string is decoded and then escaped again for the message, so its line feed does not break
  // the message into two lines.
  Reader r("\"q\\\"uote\\n\"");
  bool b;
  EXPECT_FALSE(r.read_bool(b));
  EXPECT_EQ(r.error().message, "invalid type: string \"q\\\"uote\\n\", expected a boolean");
}

TEST(ErrorTest, TextCarriesThePosition) {
  EXPECT_EQ((Error{"missing field `name`", 1, 20}).to_string(),
            "missing field `name` at line 1 column 20");
  // A line of 0 stands for no position, as real ones start at 1, and the suffix is then left out.
  EXPECT_EQ((Error{"custom", 0, 0}).to_string(), "custom");
}

// Asking for an array element inside an object is a mistake in the calling code, not in the input.
// It ends the process instead of becoming an error that could be taken for malformed text.
TEST(ReaderDeathTest, MisusedIterationIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Reader r("{}");
        r.begin_object();
        r.next_element();
      },
      "outside an array");
}

}  // namespace
}  // namespace common::json
