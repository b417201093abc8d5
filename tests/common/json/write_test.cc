// Writing JSON text: the two layouts, string escaping, and the shortest form of doubles.
#include "common/json/write.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace common::json {
namespace {

// ordered_json keeps insertion order, so the members go in as z, a, e, l, which is not byte order.
// Copying the same value into nlohmann::json sorts them, and the two expected texts differ only in
// that.
TEST(WriteTest, CompactHasNoWhiteSpace) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["z"] = 1;
  j["a"] = nlohmann::ordered_json::array({true, nullptr, -3, "x"});
  j["e"] = nlohmann::ordered_json::object();
  j["l"] = nlohmann::ordered_json::array();
  EXPECT_EQ(write(j, Layout::kCompact), R"({"z":1,"a":[true,null,-3,"x"],"e":{},"l":[]})");
  // The unordered value type writes its members in byte order.
  EXPECT_EQ(write(nlohmann::json(j), Layout::kCompact),
            R"({"a":[true,null,-3,"x"],"e":{},"l":[],"z":1})");
}

TEST(WriteTest, PrettyPutsEveryEntryOnItsOwnLine) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["k"] = "v";
  // Each level adds two spaces, so 1 and 2, three levels deep, get six. Empty containers stay on
  // their member's line as {} or [].
  inner["list"] = nlohmann::ordered_json::array({1, 2});
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["inner"] = inner;
  j["empty"] = nlohmann::ordered_json::object();
  j["none"] = nlohmann::ordered_json::array();
  EXPECT_EQ(write(j, Layout::kPretty),
            "{\n"
            "  \"inner\": {\n"
            "    \"k\": \"v\",\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
  // A top-level scalar gets no indentation and no final newline.
  EXPECT_EQ(write(nlohmann::ordered_json(5), Layout::kPretty), "5");
}

TEST(WriteTest, StringsAreEscapedAndNeverFail) {
  const std::string text = std::string("q\"b\\ \x01\n\t\x7f é ") + "bad\xFF\xC3";
  EXPECT_EQ(write(nlohmann::json(text), Layout::kCompact),
            "\"q\\\"b\\\\ \\u0001\\n\\t\x7f é bad\xEF\xBF\xBD\xEF\xBF\xBD\"");
  nlohmann::json key = nlohmann::json::object();
  // Member names get the same repair as string values.
  key["k\xFE"] = 1;
  EXPECT_EQ(write(key, Layout::kCompact), "{\"k\xEF\xBF\xBD\":1}");
}

TEST(WriteTest, IntegersKeepTheirFullRange) {
  // The first number does not fit int64_t, and a double would round it, so the digits survive only
  // if each integer is written from its own type.
  nlohmann::ordered_json j = nlohmann::ordered_json::array(
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(write(j, Layout::kCompact), "[18446744073709551615,-9223372036854775808]");
}

TEST(FormatDoubleTest, Table) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Plain notation covers 0.0001 up to 123456789012345.6; 0.00001 and 1e15 switch to an exponent
  // with a sign and at least two digits. Whole numbers gain ".0" so that they still read as
  // floating point. JSON has no infinity or NaN, hence null.
  const Case cases[] = {
      {2048.0, "2048.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-0.1, "-0.1"},
      {1e14, "100000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1e+15"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // A value for which a writer that only guarantees the round trip gives more digits.
      {49659.460132890366, "49659.46013289037"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FormatDoubleTest, ReadsBackAsTheSameDouble) {
  // The fixed seed gives the same bit patterns on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bits instead of random values reach the whole exponent range. Patterns that decode to
    // infinity or NaN are skipped because their text is null, which strtod cannot turn back.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = format_double(value);
    const double back = std::strtod(text.c_str(), nullptr);
    // Comparing bits also tells -0.0 from 0.0, which == would treat as equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
    // Always reads as a floating-point number, never as an integer.
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(LossyUtf8Test, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // One U+FFFD replaces the longest run of bytes that could still begin a valid sequence. E2 82 is
  // such a run and gives one; in E0 80 80 the first 80 may not follow E0, so each byte fails alone
  // and gives three.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80z", "a\xEF\xBF\xBDz"},                              // stray continuation byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong two-byte form
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong three-byte form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD"},    // cut short at the end
      {"\xE2\x82z", "\xEF\xBF\xBDz"},  // cut short in the middle
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  // The explicit length of 2 keeps the NUL and the x; built from the bare literal, both views
  // would be empty and the check would prove nothing.
  EXPECT_EQ(lossy_utf8(std::string_view("\0x", 2)), std::string_view("\0x", 2));
}

}  // namespace
}  // namespace common::json
