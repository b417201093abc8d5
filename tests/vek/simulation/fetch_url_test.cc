/*
 * Pins down the text form of version 2 fetch URLs and the two pieces beneath it: unpadded URL-safe
 * base64 and a millisecond count from one reference instant. The tests write the plain text as
 * hash, time and byte ranges split by colons, encode it and hand it to the parser, so accepted and
 * refused inputs stay readable. The reference instant is fixed at its first use and shared by the
 * whole process, so a test that compares times must touch it before reading the clock.
 */
#include "vek/simulation/fetch_url.h"

#include <gtest/gtest.h>

#include <chrono>

#include "vek/simulation/base64_url.h"
#include "vek/simulation/reference_instant.h"

namespace vek::simulation {
namespace {

using api::ClientError;
using std::chrono::milliseconds;

// The small middle words give long runs of zeros in the hex text, so a form that swaps words or
// drops leading zeros yields a different hash.
const core::DataHash kVorb({0x0123456789abcdefULL, 2, 3, 0xfedcba9876543210ULL});

// A text that does not decode records a failure and gives an empty string, so the caller goes on
// to a failed comparison and never reads an empty optional.
std::string decoded(const std::string& url) {
  auto bytes = base64_url_decode(url);
  EXPECT_TRUE(bytes.has_value()) << url;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(V2FetchUrlTest, RoundTripCarriesHashTimeAndInclusiveByteRanges) {
  // Fixed first: an instant before the reference would count as 0.
  (void)REFERENCE_INSTANT();
  const Instant issued = std::chrono::steady_clock::now();
  std::vector<api::VorbRangeDescriptor> ranges = {
      {api::ChunkRange{0, 3}, api::HttpRange{0, 99}},
      {api::ChunkRange{7, 9}, api::HttpRange{200, 299}},
  };
  const std::string url = generate_v2_fetch_url(kVorb, ranges, issued);
  // The cast matters because passing a negative char to isalnum is undefined. The characters '+',
  // '/' and '=' would fail here.
  for (char c : url) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << url;
  }
  const std::string text = decoded(url);
  // Only the byte ranges enter the text, with inclusive ends; the chunk ranges 0 to 3 and 7 to 9
  // leave no trace in it.
  EXPECT_EQ(text, kVorb.hex() + ":" + std::to_string(millis_since_reference(issued)) +
                      ":0-99,200-299");

  auto parsed = parse_v2_fetch_url(url);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  EXPECT_EQ(parsed->vorb_hash, kVorb);
  EXPECT_EQ(parsed->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 99},
                                                                                  {200, 299}}));
  // Whole milliseconds survive; the sub-millisecond rest is dropped.
  EXPECT_LE(parsed->issued, issued);
  EXPECT_LT(issued - parsed->issued, milliseconds(1));
}

TEST(V2FetchUrlTest, AcceptedTexts) {
  const std::string h = kVorb.hex();
  struct Case {
    std::string text;
    std::uint64_t millis;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // The parser is lenient on purpose-built oddities: empty pieces between commas are skipped, a
  // plus sign may lead a number, and text after a range's second dash is dropped, so "5-6-garbage"
  // reads as 5 to 6. The last case puts upper-case digits at positions 10 to 15 of the hash and a
  // range that runs backwards; neither is refused.
  const std::vector<Case> cases = {
      {h + ":5:", 5, {}},
      {h + ":+7:1-2,", 7, {{1, 2}}},
      {h + ":0:,,3-4,,", 0, {{3, 4}}},
      {h + ":0:+5-+6", 0, {{5, 6}}},
      {h + ":0:5-6-garbage", 0, {{5, 6}}},
      {h + ":0:18446744073709551615-18446744073709551615", 0,
       {{UINT64_MAX, UINT64_MAX}}},
      {h.substr(0, 10) + "ABCDEF" + h.substr(16) + ":1:9-8", 1, {{9, 8}}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_v2_fetch_url(base64_url_encode(c.text));
    ASSERT_TRUE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed->ranges, c.ranges) << c.text;
    EXPECT_EQ(millis_since_reference(parsed->issued), c.millis) << c.text;
  }
}

TEST(V2FetchUrlTest, MalformedUrlsAreInvalidArguments) {
  const std::string h = kVorb.hex();
  const std::string good = base64_url_encode(h + ":5:0-9");
  // Each text breaks one rule. The good URL holds 70 bytes and so has 94 characters: cutting it to
  // 93 leaves a last character with six bits, too few for a byte, while adding "+/" makes 96, a
  // valid length, so only the alphabet can refuse it. The range end 18446744073709551616 is one
  // past the largest 64-bit value.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no second colon", base64_url_encode(h + ":5")},
      {"no colon", base64_url_encode(h)},
      {"hash of 63 digits", base64_url_encode(h.substr(1) + ":5:0-9")},
      {"hash with a non-hex digit", base64_url_encode("g" + h.substr(1) + ":5:0-9")},
      {"range piece without dash", base64_url_encode(h + ":5:5")},
      {"range with empty end", base64_url_encode(h + ":5:5-")},
      {"range with negative start", base64_url_encode(h + ":5:-5-6")},
      {"range above u64", base64_url_encode(h + ":5:0-18446744073709551616")},
      {"empty time", base64_url_encode(h + "::0-9")},
      {"signed time", base64_url_encode(h + ":-5:0-9")},
      {"time with space", base64_url_encode(h + ": 5:0-9")},
      {"lone plus time", base64_url_encode(h + ":+:0-9")},
      {"padding", good + "="},
      {"standard alphabet", base64_url_encode(h + ":5:0-9") + "+/"},
      {"length 1 mod 4", good.substr(0, good.size() - (good.size() % 4) + 1)},
      {"not utf-8", base64_url_encode(std::string("\xff\xfe:5:0-9"))},
      {"empty", ""},
      {"plain text", h + ":5:0-9"},
  };
  for (const auto& [what, url] : cases) {
    auto parsed = parse_v2_fetch_url(url);
    ASSERT_FALSE(parsed.ok()) << what;
    EXPECT_TRUE(parsed.error().is<ClientError::InvalidArguments>()) << what;
    // Every defect gives the same message, so a caller cannot learn from it which field was wrong.
    EXPECT_EQ(parsed.error().to_string(), ClientError(ClientError::InvalidArguments{}).to_string());
  }
}

TEST(Base64UrlTest, EncodesEveryTailLengthAndRefusesNonCanonicalTexts) {
  // The plain texts cover lengths 0, 1 and 2 modulo 3. The bytes fb ff split into the six-bit
  // values 62, 63 and 60, which reach both letters where the URL alphabet differs from the
  // standard one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_url_encode(plain), text);
    auto back = base64_url_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // "Zh" has a non-zero unused bit: a second text for "f".
  EXPECT_FALSE(base64_url_decode("Zh").has_value());
  EXPECT_FALSE(base64_url_decode("Zg==").has_value());
}

TEST(ReferenceInstantTest, IssueTimesCountWholeMillisecondsFromOneFixedInstant) {
  const Instant ref = REFERENCE_INSTANT();
  EXPECT_EQ(REFERENCE_INSTANT(), ref);
  EXPECT_EQ(millis_since_reference(ref), 0u);
  // An instant before the reference counts as 0; an unsigned result would otherwise wrap to a huge
  // time.
  EXPECT_EQ(millis_since_reference(ref - milliseconds(5)), 0u);
  EXPECT_EQ(millis_since_reference(ref + std::chrono::microseconds(2999)), 2u);
  EXPECT_EQ(instant_from_millis(1234), ref + milliseconds(1234));
  // A count beyond the clock's range stops at its latest instant, where a plain addition would
  // overflow.
  EXPECT_EQ(instant_from_millis(UINT64_MAX), Instant::max());

  const auto now = std::chrono::steady_clock::now();
  const auto year = std::chrono::seconds(31'536'000);
  if (now.time_since_epoch() < year) {
    // The clock has not run a year: the reference is the instant of first use, not a moment
    // before the clock's start, and a URL issued then carries a time near 0.
    EXPECT_LT(now - ref, year);
    EXPECT_GE(ref.time_since_epoch().count(), 0);
  }
  // An instant still to come has age 0, so a URL issued ahead of now is not taken for an old one.
  EXPECT_EQ(age_millis(now + std::chrono::hours(1)), 0u);
  EXPECT_GE(age_millis(now - milliseconds(50)), 50u);
}

TEST(UrlNumberTest, DecimalFieldsAcceptOnlyDigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_url_u64("0"), 0u);
  EXPECT_EQ(parse_url_u64("+42"), 42u);
  EXPECT_EQ(parse_url_u64("007"), 7u);
  EXPECT_EQ(parse_url_u64("18446744073709551615"), UINT64_MAX);
  // The C function strtoull would take " 1", "-1" and the front of "1a". Here the whole text must
  // be one number that fits, or there is no value.
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "1a", "++1", "18446744073709551616", "0x1"}) {
    EXPECT_FALSE(parse_url_u64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vek::simulation
