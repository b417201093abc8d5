// Which command-line words are positional, and which value a flag takes.
#include "trevik/cartridge_runtime/cli_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevik::cartridge_runtime {
namespace {

using Words = std::vector<std::string>;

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
    EXPECT_EQ(first_word_past(c.words, c.last_position), c.past)
        << ::testing::PrintToString(c.words) << " past " << c.last_position;
  }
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
