/*
 * Checks how a live-feed selector is read from text: which inputs give the defaults, which
 * spellings give the same record, and what a refusal says. Most cases go through parsed(), which
 * turns a successful parse into a plain value that can be compared with a selector built by hand.
 * Refusals call LiveFeedSelector::parse directly and compare the whole error text, line and column
 * included. The last tests read numbers back out of the parsed params, both through
 * ring_capacity() and through unsigned_param(). No state is shared between the tests.
 */
#include "trevik/live_feed/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevik {
namespace {

// Reads text that is expected to parse. On a failure it records the reader's error and hands back
// a default selector, so the calling test goes on and its later comparisons still run.
LiveFeedSelector parsed(std::string_view text) {
  auto selector = LiveFeedSelector::parse(text);
  EXPECT_TRUE(selector.ok()) << text << ": " << selector.error().to_string();
  return selector.ok() ? selector.value() : LiveFeedSelector{};
}

TEST(LiveFeedSelectorTest, EmptyOrWhiteSpaceGivesTheDefaults) {
  // Plain white space, and Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE).
  for (std::string_view text : {"", "  \t\r\n ", "\xC2\xA0\xE3\x80\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    LiveFeedSelector selector = parsed(text);
    EXPECT_EQ(selector, LiveFeedSelector{});
    EXPECT_FALSE(selector.device.has_value());
    // With nothing given, params is an empty object and not null, so a lookup by key finds nothing
    // without a separate null case.
    EXPECT_TRUE(selector.params.is_object() && selector.params.empty());
    EXPECT_EQ(selector.stop, LiveFeedStop{});
    EXPECT_EQ(selector.on_overrun, OverrunPolicy::kDropOldest);
    EXPECT_EQ(selector.ring_capacity(), 64u);
  }
  // The bytes form reads the same way.
  const std::vector<uint8_t> blank = {' ', '\n'};
  // The explicit span of bytes selects the byte overload of parse instead of the text one used by
  // parsed().
  auto from_bytes = LiveFeedSelector::parse(std::span<const uint8_t>(blank));
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(from_bytes.value(), LiveFeedSelector{});
}

// Different spellings of one record must compare equal: keys in another order, positional arrays
// in place of objects, and a unit variant written as a map with a null value. In array form the
// positions are device, params, stop, on_overrun, and trailing positions may be left out, as in
// ["mic"].
TEST(LiveFeedSelectorTest, ReadsEveryKeyInObjectAndArrayForms) {
  LiveFeedSelector expected;
  expected.device = "cam0";
  expected.params = {{"ring", 8}, {"mode", {1, "x"}}};
  // The fields are duration_ms, then max_items, which is also their order in the array form
  // [250,3].
  expected.stop = LiveFeedStop{250, 3};
  expected.on_overrun = OverrunPolicy::kFail;

  struct Case {
    std::string text;
    LiveFeedSelector want;
  };
  LiveFeedSelector device_only;
  device_only.device = "mic";
  // An explicit null device reads the same as no device at all, so only on_overrun differs from
  // the defaults here.
  LiveFeedSelector null_device_fail;
  null_device_fail.on_overrun = OverrunPolicy::kFail;
  // Only max_items is set. The two inputs that want this value leave duration_ms out or give it as
  // null, and both must leave it unset.
  LiveFeedSelector half_stop;
  half_stop.stop.max_items = 7;

  const std::vector<Case> cases = {
      {R"( {"device":"cam0","params":{"ring":8,"mode":[1,"x"]},
            "stop":{"duration_ms":250,"max_items":3},"on_overrun":"fail"} )",
       expected},
      {R"(["cam0",{"ring":8,"mode":[1,"x"]},[250,3],"fail"])", expected},
      {R"({"on_overrun":{"fail":null},"stop":{"max_items":3,"duration_ms":250},
           "params":{"mode":[1,"x"],"ring":8},"device":"cam0"})",
       expected},
      {R"(["mic"])", device_only},
      {R"({"device":null,"on_overrun":"fail"})", null_device_fail},
      {R"([null,{},{"max_items":7}])", half_stop},
      {R"({"stop":{"duration_ms":null,"max_items":7}})", half_stop},
      {R"({"on_overrun":"drop-oldest"})", LiveFeedSelector{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

TEST(LiveFeedSelectorTest, RefusesWhatIsNotASelectorRecord) {
  struct Case {
    std::string text;
    std::string reader_error;  // the part between the fixed prefix and " (value: ...)"
  };
  // Columns count from 1 and point at where the reader stopped. In {"device":"a","ring":4} the key
  // "ring" fills columns 15 to 20, so the unknown field is reported at column 20, its closing
  // quote. The duplicate "stop" is reported the same way, at column 17.
  const std::vector<Case> cases = {
      {R"({"device":"a","ring":4})",
       "unknown field `ring`, expected one of `device`, `params`, `stop`, `on_overrun` at line 1 "
       "column 20"},
      {R"({"stop":{},"stop":{}})", "duplicate field `stop` at line 1 column 17"},
      {R"({"stop":{"max_items":1,"frames":2}})",
       "unknown field `frames`, expected `duration_ms` or `max_items` at line 1 column 31"},
      {R"({"stop":{"max_items":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"on_overrun":"block"})",
       "unknown variant `block`, expected `drop-oldest` or `fail` at line 1 column 21"},
      {R"({"params":[1]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"device":7})", "invalid type: integer `7`, expected a string at line 1 column 11"},
      {R"([])",
       "invalid length 0, expected struct LiveFeedSelector with 4 elements at line 1 "
       "column 2"},
      {R"({"stop":[5]})",
       "invalid length 1, expected struct LiveFeedStop with 2 elements at line 1 column 11"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({"device":"a",})", "trailing comma at line 1 column 15"},
      {"5", "invalid type: integer `5`, expected struct LiveFeedSelector at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto selector = LiveFeedSelector::parse("\n " + c.text + " \t");
    ASSERT_FALSE(selector.ok());
    ASSERT_TRUE(selector.error().is<RuntimeError::Handler>());
    EXPECT_EQ(selector.error().to_string(),
              "Handler error: live-feed selector is not a valid selector record: " +
                  c.reader_error + " (value: " + c.text + ")");
  }
}

TEST(LiveFeedSelectorTest, IllFormedUtf8IsReadAsReplacementCharacters) {
  // A stray continuation byte inside a device name becomes U+FFFD, not a refusal.
  LiveFeedSelector selector = parsed("{\"device\":\"a\x80z\"}");
  // The three bytes EF BF BD are U+FFFD in UTF-8. The letter after the escape has to stay outside
  // a-f and the digits, or C++ would read it as part of the hex escape.
  EXPECT_EQ(selector.device, "a\xEF\xBF\xBDz");
  // Outside a string it is refused, and the quoted value shows the replacement.
  auto bad = LiveFeedSelector::parse("\x80");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(),
            "Handler error: live-feed selector is not a valid selector record: expected value at "
            "line 1 column 1 (value: \xEF\xBF\xBD)");
}

// A non-negative integer is held between 1 and 65536, and other values fall back to 64. So
// 18446744073709551615, the largest unsigned 64-bit value, gives 65536, while
// 100000000000000000000000 does not fit in 64 bits and gives 64.
TEST(LiveFeedSelectorTest, RingCapacityFromParams) {
  struct Case {
    std::string params;
    size_t capacity;
  };
  const std::vector<Case> cases = {
      {R"({})", 64},
      {R"({"ring":0})", 1},
      {R"({"ring":-0})", 1},
      {R"({"ring":1})", 1},
      {R"({"ring":500})", 500},
      {R"({"ring":-5})", 64},
      {R"({"ring":"big"})", 64},
      {R"({"ring":2.0})", 64},
      {R"({"ring":null})", 64},
      {R"({"ring":65536})", 65'536},
      // Host-supplied sizes are bounded: the ring's storage is reserved up front.
      {R"({"ring":65537})", 65'536},
      {R"({"ring":18446744073709551615})", 65'536},
      {R"({"ring":1e30})", 64},
      {R"({"ring":100000000000000000000000})", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(parsed(R"({"params":)" + c.params + "}").ring_capacity(), c.capacity);
  }
}

// A missing key and a value of the wrong kind both give nullopt, so a caller cannot tell them
// apart. Text such as "7" is not converted, and 7.5 is not rounded.
TEST(LiveFeedSelectorTest, UnsignedParamTakesOnlyNonNegativeIntegers) {
  LiveFeedSelector selector =
      parsed(R"({"params":{"a":7,"b":-7,"c":7.5,"d":"7","e":true,"f":18446744073709551615}})");
  EXPECT_EQ(selector.unsigned_param("a"), 7u);
  EXPECT_EQ(selector.unsigned_param("b"), std::nullopt);
  EXPECT_EQ(selector.unsigned_param("c"), std::nullopt);
  EXPECT_EQ(selector.unsigned_param("d"), std::nullopt);
  EXPECT_EQ(selector.unsigned_param("e"), std::nullopt);
  EXPECT_EQ(selector.unsigned_param("f"), UINT64_MAX);
  EXPECT_EQ(selector.unsigned_param("missing"), std::nullopt);
}

}  // namespace
}  // namespace trevik
