// Which command-line words are positional, which ask for help, and which value a flag takes.
#include "trevik/cartridge_runtime/cli_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"

namespace trevik::cartridge_runtime {
namespace {

using Words = std::vector<std::string>;

// The positional words with no flag declared.
Words positional_words(const Words& words) { return read_cli_words(words, {}).positional; }

TEST(CliWordsTest, PositionalWordsSkipFlagsAndTheirValues) {
  struct Case {
    Words words;
    Words positional;
  };
  const Case cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "--flag", "b", "c"}, {"a", "c"}},
      {{"a", "--flag=b", "c"}, {"a", "c"}},
      // A lone "-" and a negative number are flags and hide the word after them.
      {{"-", "x", "y"}, {"y"}},
      {{"-5", "x", "y"}, {"y"}},
      {{"-5=1", "x"}, {"x"}},
      // The empty word is positional.
      {{"", "a"}, {"", "a"}},
      // A flag's value is taken whatever it looks like, even another flag.
      {{"--a", "--b", "c"}, {"c"}},
      // A flag as the last word hides nothing.
      {{"a", "--flag"}, {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(positional_words(c.words), c.positional) << ::testing::PrintToString(c.words);
  }
}

TEST(CliWordsTest, FirstWordPastTheLastPositionIsCountedAsPositionsAre) {
  struct Case {
    Words words;
    std::uint64_t last_position;
    std::optional<std::string> past;
  };
  const Case cases[] = {
      {{}, 0, std::nullopt},
      {{"a"}, 0, std::nullopt},
      {{"a", "b", "c"}, 0, "b"},
      {{"a", "b", "c"}, 1, "c"},
      {{"a", "b"}, 1, std::nullopt},
      // A flag's value, declared flag or not, is no position.
      {{"a", "--flag", "b"}, 0, std::nullopt},
      {{"--flag", "a", "b", "c"}, 0, "c"},
      {{"a", "--flag=b", "c"}, 0, "c"},
      {{"a", "-", "b"}, 0, std::nullopt},
      // The empty word is positional.
      {{"a", ""}, 0, ""},
      // The highest position a source can name.
      {{"a", "b"}, UINT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_word_past(positional_words(c.words), c.last_position), c.past)
        << ::testing::PrintToString(c.words) << " past " << c.last_position;
  }
}

// "--help", "-h" and "--" are never the value of a flag the command does not declare; a declared
// flag takes the word after it whatever it is. After "--" every word is positional and no flag
// is read.
TEST(CliWordsTest, HelpWordsAndTheEndOfFlags) {
  struct Case {
    Words words;
    bool asks_help;
    Words positional;
    Words flag_words;
  };
  const Case cases[] = {
      {{"--help"}, true, {}, {"--help"}},
      {{"-h"}, true, {}, {"-h"}},
      {{"spec", "--help"}, true, {"spec"}, {"spec", "--help"}},
      {{"--help", "spec"}, true, {"spec"}, {"--help", "spec"}},
      {{"spec", "--pattern", "p", "-h"}, true, {"spec"}, {"spec", "--pattern", "p", "-h"}},
      // Not the value of a flag the command lacks...
      {{"--undeclared", "--help", "spec"}, true, {"spec"}, {"--undeclared", "--help", "spec"}},
      {{"--undeclared", "-h"}, true, {}, {"--undeclared", "-h"}},
      // ...but the value of a declared one.
      {{"spec", "--pattern", "--help"}, false, {"spec"}, {"spec", "--pattern", "--help"}},
      {{"--pattern", "-h", "spec"}, false, {"spec"}, {"--pattern", "-h", "spec"}},
      {{"--pattern=--help"}, false, {}, {"--pattern=--help"}},
      // Only the exact words.
      {{"--helpme", "spec"}, false, {}, {"--helpme", "spec"}},
      {{"--help=yes", "spec"}, false, {"spec"}, {"--help=yes", "spec"}},
      {{"-H", "spec"}, false, {}, {"-H", "spec"}},
      {{"help", "spec"}, false, {"help", "spec"}, {"help", "spec"}},
      // "--" ends the flags; the words after it are positions, whatever they look like.
      {{"--", "spec"}, false, {"spec"}, {}},
      {{"--", "a", "b"}, false, {"a", "b"}, {}},
      {{"a", "--", "b"}, false, {"a", "b"}, {"a"}},
      {{"--", "-x", "", "--", "--pattern", "p"}, false, {"-x", "", "--", "--pattern", "p"}, {}},
      {{"--", "--help"}, false, {"--help"}, {}},
      {{"--", "-h", "spec"}, false, {"-h", "spec"}, {}},
      {{"--pattern", "p", "--", "spec"}, false, {"spec"}, {"--pattern", "p"}},
      {{"--undeclared", "--", "spec"}, false, {"spec"}, {"--undeclared"}},
      {{"--"}, false, {}, {}},
      // A declared flag takes "--" as its value, which then ends nothing.
      {{"--pattern", "--", "spec"}, false, {"spec"}, {"--pattern", "--", "spec"}},
  };
  const Words declared = {"--pattern"};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const CliWords read = read_cli_words(c.words, declared);
    EXPECT_EQ(read.asks_help, c.asks_help);
    EXPECT_EQ(read.positional, c.positional);
    EXPECT_EQ(read.flag_words, c.flag_words);
  }
}

TEST(CliWordsTest, ACapsDeclaredFlagsAreItsArgumentsFlagSources) {
  const cap::Cap c = testing::make_cap(
      "cap:in=media:a;out=media:b",
      {testing::make_arg(
           "media:a", true,
           {cap::ArgSource::from_stdin("media:a"), cap::ArgSource::from_cli_flag("--first")}),
       testing::make_arg("media:b", false, {cap::ArgSource::from_position(0)}),
       testing::make_arg("media:c", false, {cap::ArgSource::from_cli_flag("-s")})});
  EXPECT_FALSE(read_cli_words(c, {"--first", "--help"}).asks_help);
  EXPECT_FALSE(read_cli_words(c, {"-s", "-h"}).asks_help);
  EXPECT_TRUE(read_cli_words(c, {"--second", "--help"}).asks_help);
  EXPECT_TRUE(read_cli_words(c, {"--first", "v", "--help"}).asks_help);
}

TEST(CliWordsTest, FlagValueTakesTheFirstMatchingWord) {
  struct Case {
    Words words;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"--name", "v"}, "v"},
      {{"--name=v"}, "v"},
      {{"--name="}, ""},
      {{"--name=a=b"}, "a=b"},
      {{"--name", "-x"}, "-x"},
      {{"--name"}, std::nullopt},
      {{"x", "--name"}, std::nullopt},
      {{"--name", "first", "--name", "second"}, "first"},
      {{"--name=first", "--name", "second"}, "first"},
      {{"--name", "first", "--name=second"}, "first"},
      // Only the exact flag or the flag followed by "=" matches.
      {{"--names", "v"}, std::nullopt},
      {{"--namev"}, std::nullopt},
      {{"-name", "v"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli_flag_value(c.words, "--name"), c.value) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
