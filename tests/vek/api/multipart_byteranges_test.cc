/*
 * Exercises the reader of multipart/byteranges bodies: finding the boundary, splitting at
 * delimiters, reading part headers and Content-Range, ordering the parts and keeping their storage
 * alive. Most bodies are put together by body_of and range_header, then go through parse_ok or
 * parse_error, which run the parser and reduce its outcome to plain values that are easy to
 * compare. The last two tests cover the decimal and UTF-8 helpers directly. Error texts are
 * compared in full, so a change of wording in the parser shows up here.
 */
#include "vek/api/multipart_byteranges.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vek::api {
namespace {

// The boundary must stay the XYZ that body_of writes into its delimiters.
constexpr std::string_view kType = "multipart/byteranges; boundary=XYZ";

struct Part {
  std::string headers;  // header lines, each ending in CR LF
  std::string data;
};

// A well-formed body with boundary XYZ: preamble, parts, closing delimiter.
std::string body_of(const std::vector<Part>& parts, bool closed = true) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The CR LF in front of a delimiter belongs to the delimiter and not to the data before it, so
    // only the first delimiter goes without one.
    out += (i == 0 ? "--XYZ\r\n" : "\r\n--XYZ\r\n");
    // The headers already end in CR LF; the one added here makes the blank line that separates
    // them from the data.
    out += parts[i].headers + "\r\n" + parts[i].data;
  }
  if (closed) out += "\r\n--XYZ--\r\n";
  return out;
}

// The total is fixed at 1000 and nothing ties the range to the length of the data, so tests can
// pair them freely.
std::string range_header(std::uint64_t first, std::uint64_t last) {
  return "Content-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(first) +
         "-" + std::to_string(last) + "/1000\r\n";
}

using Parsed = std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>>;

// Returns the parts as range and text. It uses EXPECT because the fatal ASSERT macros cannot be
// used in a function that returns a value; after a failed parse it returns an empty list, which
// the callers' size checks then catch.
Parsed parse_ok(std::string_view content_type, const std::string& body) {
  const SharedBytes shared = SharedBytes::copy_of(body);
  auto parts = parse_multipart_byteranges(content_type, shared);
  EXPECT_TRUE(parts.ok()) << (parts.ok() ? "" : parts.error().to_string());
  Parsed out;
  if (!parts.ok()) return out;
  for (const MultipartPart& p : *parts) {
    // Parts must point into the body's storage instead of holding copies. Empty data is exempt, as
    // there are no bytes to share.
    EXPECT_TRUE(p.data.empty() || p.data.shares_storage_with(shared));
    out.emplace_back(p.range, std::string(p.data.view()));
  }
  return out;
}

// Returns the message of a parse that must fail, or an empty string if it succeeded. The failure
// must be the Other case, whose display text is the bare message without a prefix.
std::string parse_error(std::string_view content_type, const std::string& body) {
  auto parts = parse_multipart_byteranges(content_type, SharedBytes::copy_of(body));
  EXPECT_FALSE(parts.ok()) << "parsed: " << body;
  if (parts.ok()) return "";
  EXPECT_TRUE(parts.error().is<ClientError::Other>()) << parts.error().debug();
  return parts.error().to_string();
}

TEST(MultipartBoundaryTest, BoundaryParameterForms) {
  struct Case {
    std::string_view content_type;
    std::optional<std::string_view> boundary;
  };
  // The lookup is literal: "boundary=" must be in lower case with no space before the '='. Quotes
  // are stripped even when doubled, spaces around the value are trimmed and the first boundary
  // wins. The media type is not checked, so a bare "boundary=XYZ" works too.
  const Case cases[] = {
      {"multipart/byteranges; boundary=XYZ", "XYZ"},
      {"multipart/byteranges; boundary=\"XYZ\"", "XYZ"},
      {"multipart/byteranges;boundary=\"\"XYZ\"", "XYZ"},
      {"multipart/byteranges; charset=x;  boundary=XYZ  ; boundary=other", "XYZ"},
      {"boundary=XYZ", "XYZ"},
      {"multipart/byteranges; Boundary=XYZ", std::nullopt},
      {"multipart/byteranges; boundary =XYZ", std::nullopt},
      {"multipart/byteranges", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

TEST(MultipartBoundaryTest, MissingBoundaryReportsTheWholeContentType) {
  // The body would be valid; the capital B alone makes the call fail, and the message repeats the
  // content type as given.
  EXPECT_EQ(parse_error("multipart/byteranges; Boundary=XYZ", "--XYZ--"),
            "No boundary found in Content-Type: multipart/byteranges; Boundary=XYZ");
}

TEST(MultipartReaderTest, PartsComeBackOrderedByFirstByte) {
  // The later range comes first in the body and must come second in the result. Range 0-99 carries
  // a single byte, since the length of the data is not compared with the range.
  const std::string body =
      body_of({{range_header(100, 199), std::string(100, 'b')}, {range_header(0, 99), "a"}});
  const Parsed parts = parse_ok(kType, body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, (std::pair<std::uint64_t, std::uint64_t>{0, 99}));
  EXPECT_EQ(parts[0].second, "a");
  EXPECT_EQ(parts[1].first, (std::pair<std::uint64_t, std::uint64_t>{100, 199}));
  EXPECT_EQ(parts[1].second, std::string(100, 'b'));
}

TEST(MultipartReaderTest, EqualStartsKeepBodyOrderAndRangesAreNotChecked) {
  // Only the first byte is the sort key and the sort is stable: 5-1 and 5-900 tie, so "first"
  // stays ahead of "second" although their ends differ. A range whose end lies before its start,
  // such as 5-1, passes through unchanged.
  const std::string body = body_of({{range_header(5, 1), "first"},
                                    {range_header(0, 0), "zero"},
                                    {range_header(5, 900), "second"}});
  const Parsed parts = parse_ok(kType, body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].second, "zero");
  EXPECT_EQ(parts[1].second, "first");
  EXPECT_EQ(parts[1].first, (std::pair<std::uint64_t, std::uint64_t>{5, 1}));
  EXPECT_EQ(parts[2].second, "second");
}

TEST(MultipartReaderTest, DataMayHoldBinaryAndDelimiterLookalikes) {
  // A delimiter counts only after CR LF and in full; the data ends with a cut one, right
  // before the real delimiter.
  std::string data = "x\r\n--XY\r\n-XYZ--XYZ\r\n\r\n";
  // Added by itself because a zero byte inside the literal would end the string there.
  data.push_back('\0');
  // The bytes 0xff 0xfe are not valid UTF-8, which is allowed in the data; only part headers are
  // checked for it.
  data += "\xff\xfe\r\n--XY";
  const Parsed parts = parse_ok(kType, body_of({{range_header(0, 9), data}}));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].second, data);
}

TEST(MultipartReaderTest, HeaderSpellingsOfContentRange) {
  struct Case {
    std::string headers;
    std::pair<std::uint64_t, std::uint64_t> range;
  };
  // The header name matches in any case, and extra spaces and a leading '+' are accepted. A line
  // with another unit is passed over and the next one tried, but after the first usable line later
  // ones are not read, so "garbage" does no harm. What follows the slash is not parsed: '*' and
  // 'x' both pass.
  const Case cases[] = {
      {"content-range: bytes 0-9/*\r\n", {0, 9}},
      {"CONTENT-RANGE:bytes 0-9/10\r\n", {0, 9}},
      {"Content-Range:   bytes    +3-+4/10  \r\n", {3, 4}},
      {"Content-Range: items 0-9/10\r\nContent-Range: bytes 1-2/10\r\n", {1, 2}},
      {"Content-Range: bytes 7-8/10\r\nContent-Range: garbage\r\n", {7, 8}},
      {"X-Other: 1\r\ncontent-range: bytes 18446744073709551615-0/x\r\n", {UINT64_MAX, 0}},
  };
  for (const Case& c : cases) {
    const Parsed parts = parse_ok(kType, body_of({{c.headers, "d"}}));
    ASSERT_EQ(parts.size(), 1u) << c.headers;
    EXPECT_EQ(parts[0].first, c.range) << c.headers;
  }
}

TEST(MultipartReaderTest, MalformedPartsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The range is the text before the slash, split at its first dash. So "0/1-9" has no dash, "-9"
  // has an empty start, and "0-1-2" has the end "1-2", which fails on its dash. A line with
  // another unit, or with no value, counts as no header at all, while a bytes line of the wrong
  // shape is echoed exactly as written. In "part under four bytes" the part is only CR LF, too
  // short for the four-byte separator. One bad part fails the whole body, even after a good one.
  const Case cases[] = {
      {"no delimiter", "--ABC\r\nContent-Range: bytes 0-0/1\r\n\r\nx",
       "No boundary found in multipart body"},
      {"no blank line", "--XYZ\r\nContent-Range: bytes 0-0/1\r\nx\r\n--XYZ--",
       "Malformed multipart part: missing header/data separator"},
      {"part under four bytes", "--XYZ\r\n\r\n\r\n--XYZ--",
       "Malformed multipart part: missing header/data separator"},
      {"other unit", body_of({{"Content-Range: items 0-9/10\r\n", "x"}}),
       "No Content-Range header found in multipart part"},
      {"no header", body_of({{"Content-Type: text/plain\r\n", "x"}}),
       "No Content-Range header found in multipart part"},
      {"name only", body_of({{"Content-Range:\r\n", "x"}}),
       "No Content-Range header found in multipart part"},
      {"no slash", body_of({{"Content-Range: bytes 0-9\r\n", "x"}}),
       "Invalid Content-Range: Content-Range: bytes 0-9"},
      {"no dash", body_of({{"X: y\r\ncontent-RANGE:  bytes 09/10 \r\n", "x"}}),
       "Invalid Content-Range: content-RANGE:  bytes 09/10 "},
      {"dash after slash", body_of({{"Content-Range: bytes 0/1-9\r\n", "x"}}),
       "Invalid Content-Range: Content-Range: bytes 0/1-9"},
      {"empty start", body_of({{"Content-Range: bytes -9/10\r\n", "x"}}),
       "Invalid Content-Range start: cannot parse integer from empty string"},
      {"bad start", body_of({{"Content-Range: bytes 0x1-9/10\r\n", "x"}}),
       "Invalid Content-Range start: invalid digit found in string"},
      {"sign only", body_of({{"Content-Range: bytes +-9/10\r\n", "x"}}),
       "Invalid Content-Range start: invalid digit found in string"},
      {"huge start", body_of({{"Content-Range: bytes 18446744073709551616-9/10\r\n", "x"}}),
       "Invalid Content-Range start: number too large to fit in target type"},
      {"empty end", body_of({{"Content-Range: bytes 0-/10\r\n", "x"}}),
       "Invalid Content-Range end: cannot parse integer from empty string"},
      {"spaced end", body_of({{"Content-Range: bytes 0- 9/10\r\n", "x"}}),
       "Invalid Content-Range end: invalid digit found in string"},
      {"second dash", body_of({{"Content-Range: bytes 0-1-2/10\r\n", "x"}}),
       "Invalid Content-Range end: invalid digit found in string"},
      {"huge end", body_of({{"Content-Range: bytes 0-99999999999999999999/10\r\n", "x"}}),
       "Invalid Content-Range end: number too large to fit in target type"},
      {"bad utf-8", body_of({{"X-Name: \xff\r\n" + range_header(0, 0), "x"}}),
       "Invalid UTF-8 in part headers: invalid utf-8 sequence of 1 bytes from index 8"},
      {"cut utf-8", body_of({{range_header(0, 0) + "X: \xe2\x82\r\n", "x"}}),
       "Invalid UTF-8 in part headers: incomplete utf-8 byte sequence from index " +
           std::to_string(range_header(0, 0).size() + 3)},
      {"good part then bad", body_of({{range_header(0, 0), "x"}, {"X: 1\r\n", "y"}}),
       "No Content-Range header found in multipart part"},
  };
  // UTF-8 positions count from the start of the part's headers: "X-Name: " has 8 characters, hence
  // index 8. In the cut row the header text stops before the blank line, so the two bytes of the
  // character are the last ones and the fault is incomplete, not invalid.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error(kType, c.body), c.message) << c.name;
  }
}

TEST(MultipartReaderTest, EmptyDataGivesAnEmptyPart) {
  // The first part's blank line is followed directly by the CR LF of the next delimiter, which
  // must give a part with no bytes and not a missing separator.
  const Parsed parts =
      parse_ok(kType, body_of({{range_header(0, 0), ""}, {range_header(1, 1), "b"}}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].second, "");
  EXPECT_EQ(parts[1].second, "b");
}

TEST(MultipartReaderTest, BodyWithoutClosingDelimiterRunsToItsEnd) {
  // Without a closing delimiter the last part takes all that remains. The CR LF and "--" inside it
  // lack the boundary, so they do not end it.
  const std::string body = body_of({{range_header(0, 3), "abcd\r\n-- trailing"}}, false);
  const Parsed parts = parse_ok(kType, body);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].second, "abcd\r\n-- trailing");
}

TEST(MultipartReaderTest, EmptyBodyHasNoDelimiter) {
  auto parts = parse_multipart_byteranges(kType, SharedBytes());
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error().to_string(), "No boundary found in multipart body");
  // A body shorter than the delimiter must be refused too, even though it matches as far as it
  // goes.
  EXPECT_EQ(parse_error(kType, "--XY"), "No boundary found in multipart body");
}

TEST(MultipartReaderTest, EndsAndPreambles) {
  // Once a delimiter was found, a body without parts is a success with an empty list, unlike a
  // body with no delimiter. That holds for the closing form and for a body that stops right after
  // the delimiter or in the middle of its line end.
  EXPECT_TRUE(parse_ok(kType, "--XYZ--").empty());
  EXPECT_TRUE(parse_ok(kType, "--XYZ").empty());
  EXPECT_TRUE(parse_ok(kType, "--XYZ\r").empty());
  // Whatever precedes the first delimiter is ignored, even a lookalike of it.
  const Parsed parts = parse_ok(kType, "preamble -XYZ\r\n" + body_of({{range_header(4, 5), "ef"}}));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].second, "ef");
  // Bytes after the closing delimiter are never read.
  EXPECT_EQ(parse_ok(kType, body_of({{range_header(4, 5), "ef"}}) + "\xff garbage").size(), 1u);
}

TEST(MultipartReaderTest, ResultDoesNotDependOnHowTheBodyArrived) {
  // The body of an answer reaches the reader whole, however the transfer cut it into chunks;
  // delimiters that straddle chunk edges must split the same way.
  const std::string body = body_of({{range_header(300, 302), "\r\n-"},
                                    {range_header(0, 4), "--XY\r"},
                                    {range_header(10, 10), ""}});
  const Parsed expected = parse_ok(kType, body);
  // Sorted by first byte the parts are 0-4, 10-10 and 300-302, so the first part of the body comes
  // out last.
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0].second, "--XY\r");
  EXPECT_EQ(expected[2].second, "\r\n-");
  // Tries each chunk length from single bytes up to the whole body in one piece, so each delimiter
  // gets cut at many places.
  for (std::size_t chunk = 1; chunk <= body.size(); ++chunk) {
    std::vector<std::uint8_t> assembled;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      // substr shortens the last piece when fewer than chunk bytes are left.
      const std::string_view piece = std::string_view(body).substr(at, chunk);
      assembled.insert(assembled.end(), piece.begin(), piece.end());
    }
    const SharedBytes shared(std::move(assembled));
    auto parts = parse_multipart_byteranges(kType, shared);
    ASSERT_TRUE(parts.ok()) << chunk;
    ASSERT_EQ(parts->size(), expected.size()) << chunk;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*parts)[i].range, expected[i].first) << chunk;
      EXPECT_EQ((*parts)[i].data.view(), expected[i].second) << chunk;
    }
  }
}

TEST(MultipartReaderTest, PartsKeepTheBodyAlive) {
  std::vector<MultipartPart> parts;
  {
    // The body handle and the parse result both end with this block, so the bytes read afterwards
    // can be kept alive only by the part itself.
    const SharedBytes body = SharedBytes::copy_of(body_of({{range_header(0, 4), "hello"}}));
    auto parsed = parse_multipart_byteranges(kType, body);
    ASSERT_TRUE(parsed.ok());
    parts = std::move(parsed).value();
  }
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data.view(), "hello");
}

TEST(IntegerTextTest, DecimalRules) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  // Digits are read from the left and the first fault decides. "99999999999999999999x" has
  // overflowed before the 'x' is reached, while "1x99999999999999999999" stops at the 'x'. One
  // leading '+' and leading zeros are fine; a minus sign or a space is an invalid digit.
  // 18446744073709551615 is the largest value that fits, and one more is too large.
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"1x99999999999999999999", std::nullopt, "invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto r = parse_u64_decimal(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Utf8ErrorTest, FirstFaultIsDescribed) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  // The length counts the bytes that still formed a valid beginning: E2 82 followed by 'x' gives
  // 2, while E0 80 is an overlong form refused at its second byte and gives 1. Surrogates (ED A0)
  // and values above U+10FFFF (F4 90) fail in the same way. If the text ends while the sequence is
  // still valid, the fault is "incomplete" and the index is that of its first byte.
  const Case cases[] = {
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_error(c.text), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vek::api
