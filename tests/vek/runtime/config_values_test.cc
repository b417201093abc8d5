// Text forms of configuration values: what reads, what does not, and how values print.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/config/config_enum.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/config/groups/vorb.h"
#include "vek/runtime/config/parsable_value.h"
#include "vek/runtime/config/templated_path.h"
#include "vek/runtime/env.h"
#include "vek/runtime/log_capture.h"
#include "vek/runtime/logging.h"

namespace vek::config {
namespace {

using runtime::MapEnv;
using testing::LogCapture;

// Blanks around a word, including tabs and newlines, are dropped and case is ignored, so
// "\tFALSE\n" reads as false. A blank inside a word is kept, so "o n" is refused, and so are
// numbers other than 0 and 1.
TEST(BoolText, AcceptsTheSwitchWordsTrimmedInAnyCase) {
  struct Case {
    std::string text;
    // nullopt means the text must be refused, which is a different result from a text that reads
    // as false.
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"y", true},
      {"yes", true},
      {"true", true},
      {"on", true},
      {"0", false},
      {"n", false},
      {"no", false},
      {"false", false},
      {"off", false},
      {" YES ", true},
      {"On", true},
      {"\tFALSE\n", false},
      {"TrUe", true},
      {"2", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"yes!", std::nullopt},
      {"enabled", std::nullopt},
      {"o n", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_bool_value(c.text), c.expected) << "'" << c.text << "'";
    // The generic reader must agree with the dedicated one on each row, so a change to one has to
    // be carried through to the other.
    EXPECT_EQ(parse_user_value<bool>(c.text), c.expected) << "'" << c.text << "'";
  }
}

// Unlike the switch words, numbers are not trimmed: " 5" and "5 " are both refused. Leading zeros
// stay decimal (007 is 7), one plus sign is allowed, and a minus sign is refused even for zero.
TEST(IntegerText, DigitsWithOptionalPlusWithinTheTypesRange) {
  struct Case {
    std::string text;
    std::optional<uint64_t> as_u64;
    // Differs from as_u64 where the number fits 64 bits but not 32: 4294967296 is one past the
    // 32-bit maximum, so it reads as uint64_t and is refused as uint32_t instead of wrapping to 0.
    std::optional<uint32_t> as_u32;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"+5", 5, 5},
      {"007", 7, 7},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"5mb", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_user_value<uint64_t>(c.text), c.as_u64) << "'" << c.text << "'";
    EXPECT_EQ(parse_user_value<uint32_t>(c.text), c.as_u32) << "'" << c.text << "'";
  }
}

// Two optionals are nested here. The outer one says whether the text was readable, the inner one
// whether it holds a value. Blank text therefore gives a filled outer optional around an empty
// inner one, while a bad number gives an empty outer one.
TEST(OptionalText, BlankIsNoValueAndAnythingElseGoesUntrimmedToTheInnerKind) {
  using OptU32 = std::optional<uint32_t>;
  // The expected value is wrapped explicitly, since a bare std::nullopt would mean that parsing
  // failed, not that the setting was read as having no value.
  EXPECT_EQ(parse_user_value<OptU32>(""), std::optional<OptU32>(OptU32()));
  EXPECT_EQ(parse_user_value<OptU32>("  "), std::optional<OptU32>(OptU32()));
  EXPECT_EQ(parse_user_value<OptU32>("12"), std::optional<OptU32>(OptU32(12)));
  EXPECT_EQ(parse_user_value<OptU32>(" 12"), std::nullopt);
  EXPECT_EQ(parse_user_value<OptU32>("4294967296"), std::nullopt);

  using OptString = std::optional<std::string>;
  EXPECT_EQ(parse_user_value<OptString>(" \t"), std::optional<OptString>(OptString()));
  // The leading blank survives because the text isn't blank as a whole and the string kind takes
  // it as it stands. The same blank before 12 makes the integer kind refuse the text.
  EXPECT_EQ(parse_user_value<OptString>(" /run/cas.sock"),
            std::optional<OptString>(OptString(" /run/cas.sock")));

  using OptSize = std::optional<ByteSize>;
  EXPECT_EQ(parse_user_value<OptSize>("2kb"), std::optional<OptSize>(OptSize(ByteSize(2000))));
  EXPECT_EQ(parse_user_value<OptSize>("lots"), std::nullopt);
}

// Numbers too large for a double become infinity instead of failing, so 1e400 equals HUGE_VAL.
// Hexadecimal, a decimal comma and an exponent without digits are refused.
TEST(FloatText, StandardDecimalFormsWithoutBlanks) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"1e1", 10.0},
      {"0.5", 0.5},
      {"-2", -2.0},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"2E-3", 0.002},
      {"1e400", HUGE_VAL},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"ten", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_user_value<double>(c.text), c.expected) << "'" << c.text << "'";
  }
  // NaN compares unequal to itself, so a table row checked with EXPECT_EQ could never pass. It is
  // tested apart with isnan, after making sure there is a value to dereference.
  std::optional<double> nan = parse_user_value<double>("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(parse_user_value<float>("0.5"), 0.5f);
  EXPECT_EQ(parse_user_value<float>("1e1"), 10.0f);
}

// Unit letters are case-sensitive: 10m is 600 s, 10M is ten months of 2,630,016 s each, and 5S is
// refused. Terms add up with or without blanks between them, and a blank between digits is
// skipped, so "1 2s" is 12 s. A number without a unit is refused, except for 0.
TEST(DurationText, TermsAddUpAndFractionsMustBeExact) {
  constexpr uint64_t kNs = 1'000'000'000;
  struct Case {
    std::string text;
    std::optional<Duration> expected;
  };
  // The last rows probe overflow at three points: a number beyond 64 bits, a sum one second past
  // the maximum, and a product, as 584942417355 years of 31,557,600 s exceed UINT64_MAX seconds.
  // In the accepted 1.0000000001m, the fraction is 60 s times 0.0000000001, which is exactly 6 ns.
  const std::vector<Case> cases = {
      {"0", Duration{}},
      {"0s", Duration{}},
      {"1s", Duration::from_secs(1)},
      {"200ms", Duration::from_millis(200)},
      {"5m", Duration::from_secs(300)},
      {"1h 30m", Duration::from_secs(5400)},
      {"1h30m", Duration::from_secs(5400)},
      {"2days", Duration::from_secs(172800)},
      {"1.5h", Duration::from_secs(5400)},
      {"1 2s", Duration::from_secs(12)},
      {"3 ms", Duration::from_millis(3)},
      {"  7sec", Duration::from_secs(7)},
      {"10M", Duration::from_secs(26'300'160)},
      {"10m", Duration::from_secs(600)},
      {"1y", Duration::from_secs(31'557'600)},
      {"2w", Duration::from_secs(1'209'600)},
      {"1.5s", Duration{1, 500'000'000}},
      {"0.001ms", Duration::from_nanos(1'000)},
      {"1.0000000001m", Duration::from_nanos(60 * kNs + 6)},
      {"1.50h", Duration::from_secs(5400)},
      {"3\xC2\xB5s", Duration::from_nanos(3'000)},
      {"4us 5ns", Duration::from_nanos(4'005)},
      {"18446744073709551615s", Duration{UINT64_MAX, 0}},
      {"0.0001h", std::nullopt},
      {"1.5ns", std::nullopt},
      {"0.0000000001s", std::nullopt},
      {"5", std::nullopt},
      {"1h 30", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5 parsecs", std::nullopt},
      {"5S", std::nullopt},
      {"-5s", std::nullopt},
      {"1h,30m", std::nullopt},
      {"5s.", std::nullopt},
      {"1.2.3h", std::nullopt},
      {"s", std::nullopt},
      {"18446744073709551616s", std::nullopt},
      {"18446744073709551615s 1s", std::nullopt},
      {"584942417355y", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_duration(c.text), c.expected) << "'" << c.text << "'";
  }
}

// The unit is the largest one that leaves a whole part of at least one, with the rest as a decimal
// fraction: 1,500 ns prints as 1.5µs, not 1500ns. Zero falls through to the smallest unit.
TEST(DurationText, DebugFormUsesTheLargestFittingUnit) {
  EXPECT_EQ(duration_debug(Duration::from_secs(5)), "5s");
  EXPECT_EQ(duration_debug(Duration{1, 500'000'000}), "1.5s");
  EXPECT_EQ(duration_debug(Duration::from_millis(250)), "250ms");
  EXPECT_EQ(duration_debug(Duration::from_nanos(1'500)), "1.5\xC2\xB5s");
  EXPECT_EQ(duration_debug(Duration::from_nanos(7)), "7ns");
  EXPECT_EQ(duration_debug(Duration{}), "0ns");
}

TEST(DurationText, ChronoFormSaturates) {
  EXPECT_EQ(Duration::from_millis(1500).to_chrono(), std::chrono::milliseconds(1500));
  // UINT64_MAX seconds cannot be expressed in chrono nanoseconds, so the conversion must stop at
  // the maximum; wrapping could turn a huge timeout into a short or negative one.
  EXPECT_EQ((Duration{UINT64_MAX, 0}).to_chrono(), std::chrono::nanoseconds::max());
}

// Units ending in "ib" are powers of 1024 and the others powers of 1000. Results are rounded to
// whole bytes with halves going up: 2.5b gives 3, where rounding to even would give 2. Negative
// numbers and NaN become 0, and values too large become UINT64_MAX.
TEST(ByteSizeText, UnitsRoundingAndSaturation) {
  struct Case {
    std::string text;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"1kb", 1'000},
      {"1kib", 1'024},
      {"1.5 GB", 1'500'000'000},
      {" 2MiB ", 2'097'152},
      {"1pib", 1'125'899'906'842'624},
      {"3TB", 3'000'000'000'000},
      {"10", 10},
      {"10b", 10},
      {"10B", 10},
      {"1.5b", 2},
      {"2.5b", 3},
      {"0.4", 0},
      {"-5mb", 0},
      {"1e3", 1'000},
      {"2e3kb", 2'000'000},
      {"16gb", 16'000'000'000},
      {"1e30", UINT64_MAX},
      {"inf", UINT64_MAX},
      {"nan", 0},
  };
  for (const Case& c : cases) {
    auto size = ByteSize::from_str(c.text);
    // ASSERT leaves the test at the first failing row, so the error case is never dereferenced
    // below; the rows after it are then not checked.
    ASSERT_TRUE(size.ok()) << "'" << c.text << "'";
    EXPECT_EQ(size->bytes(), c.expected) << "'" << c.text << "'";
  }
}

// The error kind describes what is left for the number once the unit is taken off. "b" and "kib"
// are units alone, so they count as empty, not as invalid.
TEST(ByteSizeText, FailsWithTheNumbersError) {
  struct Case {
    std::string text;
    FloatParseError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"b", FloatParseError::Kind::kEmpty},      {"kib", FloatParseError::Kind::kEmpty},
      {"  ", FloatParseError::Kind::kEmpty},     {"lots", FloatParseError::Kind::kInvalid},
      {"5 zb", FloatParseError::Kind::kInvalid}, {"1,5mb", FloatParseError::Kind::kInvalid},
  };
  for (const Case& c : cases) {
    auto size = ByteSize::from_str(c.text);
    ASSERT_FALSE(size.ok()) << "'" << c.text << "'";
    EXPECT_EQ(size.error().kind, c.kind) << "'" << c.text << "'";
  }
  EXPECT_EQ(ByteSize::from_str("b").error().to_string(), "cannot parse a number from empty text");
  EXPECT_EQ(ByteSize::from_str("x").error().to_string(), "invalid number text");
}

// Exact multiples print without decimals and others with three. The unit is picked before
// rounding, so 999,999,999,999,999 stays in TB and rounds up to 1000.000TB instead of becoming
// 1PB. PB is the top unit, which is why UINT64_MAX shows a five-digit whole part.
TEST(ByteSizeText, PrintsInDecimalUnits) {
  struct Case {
    uint64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0B"},
      {1, "1B"},
      {999, "999B"},
      {1'000, "1kB"},
      {1'500, "1.500kB"},
      {999'999, "999.999kB"},
      {1'000'000, "1MB"},
      {2'000'000'000, "2GB"},
      {2'147'483'648, "2.147GB"},
      {999'999'999'999'999, "1000.000TB"},
      {1'000'000'000'000'000, "1PB"},
      {UINT64_MAX, "18446.744PB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteSize(c.bytes).fmt_si(), c.text) << c.bytes;
    EXPECT_EQ(debug_form(ByteSize(c.bytes)), c.text) << c.bytes;
  }
}

TEST(ByteSizeTextDeathTest, ABadConstantStopsTheProgram) {
  // EXPECT_EXIT runs the call in a child process, so the exit with code 1 doesn't end the test
  // program. The pattern is matched against the child's standard error.
  EXPECT_EXIT(ByteSize::constant("sixteen gigs"), ::testing::ExitedWithCode(1),
              "Poorly formed constant ByteSize value\\.");
}

class TemplatedPathTest : public ::testing::Test {
 protected:
  // Home and working directory are fixed here, so expected paths don't depend on the machine that
  // runs the tests.
  TemplatedPathTest() { env_.set_home("/home/tester").set_current_dir("/work/dir"); }
  MapEnv env_;
  // The process id changes from run to run, so expected paths are built from it instead of being
  // written out.
  const std::string pid_ = std::to_string(::getpid());
};

// Placeholder names ignore case, while unknown or unclosed ones stay as text. In "{{pid}}" the
// inner pair is replaced and the outer braces remain. The tilde means home just when it stands
// alone or before a slash at the start. Relative results are put under the working directory
// without resolving "..", and empty text stays empty.
TEST_F(TemplatedPathTest, PlaceholdersHomeAndAbsoluteForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{PID}.log", "/work/dir/" + pid_ + ".log"},
      {"run-{pid}-{Pid}", "/work/dir/run-" + pid_ + "-" + pid_},
      {"{unknown}", "/work/dir/{unknown}"},
      {"{pid", "/work/dir/{pid"},
      {"{{pid}}", "/work/dir/{" + pid_ + "}"},
      {"~/x", "/home/tester/x"},
      {"~", "/home/tester"},
      {"~/vek-{pid}.jsonl", "/home/tester/vek-" + pid_ + ".jsonl"},
      {"~name/x", "/work/dir/~name/x"},
      {"a/~/b", "/work/dir/a/~/b"},
      {"/var/log/{pid}", "/var/log/" + pid_},
      {"../up", "/work/dir/../up"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TemplatedPathBuf::evaluate(c.text, env_).string(), c.expected) << c.text;
  }
}

TEST_F(TemplatedPathTest, WithoutHomeOrWorkingDirectoryTheTextStays) {
  // This environment has neither a home nor a working directory set. Both steps are then skipped
  // without an error, but placeholders are still filled in.
  MapEnv bare;
  EXPECT_EQ(TemplatedPathBuf::evaluate("~/x", bare).string(), "~/x");
  EXPECT_EQ(TemplatedPathBuf::evaluate("rel/{pid}", bare).string(), "rel/" + pid_);
}

TEST_F(TemplatedPathTest, TimestampIsLocalTimeWithOffset) {
  std::string path = TemplatedPathBuf::evaluate("/t/{timestamp}", env_).string();
  // The time uses hyphens where colons would be usual, and ends with a signed four-digit offset
  // such as +0200. MatchesRegex must match the whole path, so extra text would fail.
  EXPECT_THAT(path, ::testing::MatchesRegex(
                        "/t/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}[-+][0-9]{4}"));
}

TEST_F(TemplatedPathTest, KeepsTheTemplateAndItsEvaluation) {
  TemplatedPathBuf value("~/{pid}.jsonl", env_);
  EXPECT_EQ(value.template_text(), "~/{pid}.jsonl");
  EXPECT_EQ(value.evaluated(), "/home/tester/" + pid_ + ".jsonl");
  EXPECT_EQ(value.debug(),
            "TemplatedPathBuf { template: \"~/{pid}.jsonl\", evaluated: \"/home/tester/" + pid_ +
                ".jsonl\" }");
}

TEST(ConfigEnumValue, MatchesChoicesIgnoringCaseAndStoresLowerCase) {
  ConfigEnum policy(groups::vorb::kCompressionPolicyChoices, "auto");
  EXPECT_TRUE(policy.try_set("LZ4").ok());
  EXPECT_EQ(policy.value(), "lz4");
  EXPECT_TRUE(policy.try_set("Bg4-Lz4").ok());
  EXPECT_EQ(policy.value(), "bg4-lz4");
  // Empty text is accepted because "" is itself listed among the choices, not because blank input
  // is treated specially.
  EXPECT_TRUE(policy.try_set("").ok());
  EXPECT_EQ(policy.value(), "");

  auto refused = policy.try_set("zstd");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "\"zstd\" is not a valid value. Valid values are: [\"\", \"auto\", \"none\", \"lz4\", "
            "\"bg4-lz4\"]");
  EXPECT_EQ(policy.value(), "") << "a refused text leaves the value";
  // Choices are compared without trimming, so a leading blank is enough to refuse an otherwise
  // valid word.
  EXPECT_FALSE(policy.try_set(" lz4").ok());
}

TEST(ConfigEnumValue, LowerCasesBeyondAscii) {
  // The first literal is split before "e" because a hex escape takes in all hex digits that
  // follow; joined, \x9F and e would be read as one oversized escape.
  static constexpr std::string_view kChoices[] = {
      "stra\xC3\x9F"
      "e",
      "\xC3\xA9t\xC3\xA9"};
  ConfigEnum value(kChoices, "\xC3\xA9t\xC3\xA9");
  // In UTF-8 the capital is C3 89 and the small letter C3 A9, so lower-casing ASCII letters alone
  // would leave the bytes different and the choice unmatched.
  EXPECT_TRUE(value.try_set("\xC3\x89T\xC3\x89").ok());  // ÉTÉ
  EXPECT_EQ(value.value(), "\xC3\xA9t\xC3\xA9");
}

TEST(DebugForms, TextsNumbersAndOptionals) {
  EXPECT_EQ(debug_form(std::string("a \"b\"\\\n")), "\"a \\\"b\\\"\\\\\\n\"");
  EXPECT_EQ(debug_form(true), "true");
  EXPECT_EQ(debug_form(uint64_t{32}), "32");
  // Whole floating-point numbers keep a ".0", which tells them apart from integers in the output.
  EXPECT_EQ(debug_form(8.0f), "8.0");
  EXPECT_EQ(debug_form(0.5f), "0.5");
  EXPECT_EQ(debug_form(0.95), "0.95");
  EXPECT_EQ(debug_form(64.0), "64.0");
  EXPECT_EQ(debug_form(std::optional<size_t>()), "None");
  EXPECT_EQ(debug_form(std::optional<size_t>(5)), "Some(5)");
  EXPECT_EQ(debug_form(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_form(std::optional<ByteSize>(ByteSize(16'000'000'000))), "Some(16GB)");
  EXPECT_EQ(debug_form(Duration::from_millis(200)), "200ms");
  // A byte that isn't valid UTF-8 is written as \xff, whereas the well-formed é in the next check
  // passes through unchanged.
  EXPECT_EQ(runtime::logging::quoted("bad \xFF byte"), "\"bad \\xff byte\"");
  // The length 13 is given because the text contains a zero byte, where construction from a plain
  // literal would stop. It counts bytes, so é takes two.
  EXPECT_EQ(runtime::logging::quoted(std::string("q\"\\\n\t\0\x1b caf\xC3\xA9", 13)),
            "\"q\\\"\\\\\\n\\t\\0\\u{1b} caf\xC3\xA9\"");
}

TEST(ParseConfigValue, ReportsDefaultUserSetAndParseError) {
  LogCapture capture;
  EXPECT_EQ(parse_config_value<size_t>("max_in_flight", std::nullopt, 32), 32u);
  EXPECT_EQ(parse_config_value<size_t>("max_in_flight", std::string("8"), 32), 8u);
  EXPECT_EQ(parse_config_value<size_t>("max_in_flight", std::string("abc"), 32), 32u);
  // Three calls give four lines, in this order: the unreadable "abc" logs a warning with the raw
  // text first, then the value that is used instead.
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre(
                  testing::LoggedLine{spdlog::level::debug, "Config: max_in_flight = 32 (default)"},
                  testing::LoggedLine{spdlog::level::info, "Config: max_in_flight = 8 (user set)"},
                  testing::LoggedLine{spdlog::level::warn,
                                      "Configuration value abc for max_in_flight cannot be parsed "
                                      "into correct type; reverting to default."},
                  testing::LoggedLine{spdlog::level::info,
                                      "Config: max_in_flight = 32 (default due to parse error)"}));
}

TEST(ParseConfigValue, BlankOptionalTextIsUserSetWithoutValue) {
  LogCapture capture;
  // The default is 9 so that the two outcomes differ: blank text must override it with no value,
  // not fall back to it.
  auto value = parse_config_value<std::optional<size_t>>("simulation_max_chunks", std::string(" "),
                                                         std::optional<size_t>(9));
  EXPECT_EQ(value, std::nullopt);
  EXPECT_EQ(capture.texts(spdlog::level::info),
            std::vector<std::string>{"Config: simulation_max_chunks = None (user set)"});
}

TEST(ParseConfigValue, InvalidChoiceNamesTheChoicesAndTheDefault) {
  LogCapture capture;
  ConfigEnum current(groups::vorb::kCompressionPolicyChoices, "auto");
  // The current value serves both as the source of the allowed choices and as the default to
  // return when the text is refused.
  ConfigEnum result = parse_config_value("compression_policy", std::string("zstd"), current);
  EXPECT_EQ(result.value(), "auto");
  EXPECT_THAT(capture.lines(),
              ::testing::ElementsAre(
                  testing::LoggedLine{
                      spdlog::level::warn,
                      "Configuration value \"zstd\" for compression_policy is not valid. Valid "
                      "values are: [\"\", \"auto\", \"none\", \"lz4\", \"bg4-lz4\"]. Reverting to "
                      "default \"auto\"."},
                  testing::LoggedLine{
                      spdlog::level::info,
                      "Config: compression_policy = \"auto\" (default due to invalid value)"}));
  // Without clearing, the info line from the refused call would still be captured and the exact
  // comparison below would fail.
  capture.clear();
  EXPECT_EQ(parse_config_value("compression_policy", std::string("BG4-LZ4"), current).value(),
            "bg4-lz4");
  EXPECT_EQ(capture.texts(spdlog::level::info),
            std::vector<std::string>{"Config: compression_policy = \"bg4-lz4\" (user set)"});
}

TEST(TryUpdateInPlace, ReplacesOnlyWhenTheTextParses) {
  Duration interval = Duration::from_secs(5);
  // "250" has no unit, so it isn't a duration; the call returns false and the old 5 s must remain
  // untouched.
  EXPECT_FALSE(try_update_in_place(interval, "250"));
  EXPECT_EQ(interval, Duration::from_secs(5));
  EXPECT_TRUE(try_update_in_place(interval, "250ms"));
  EXPECT_EQ(interval, Duration::from_millis(250));

  std::string text = "kept";
  // Empty text is a valid string, so it replaces the old value and counts as success.
  EXPECT_TRUE(try_update_in_place(text, ""));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace vek::config
