/*
 * Runs glob_match over a table of pattern, name and expected answer, with each row as its own
 * parameterized test case, so one wrong row does not hide the others. The rows fix these rules: a
 * star stands for any run of characters, including none and including a slash, the pattern has to
 * cover the whole name, and letter case counts. Question marks, brackets and backslashes match
 * only themselves.
 */
#include "cartridge/model/glob_match.h"

#include <gtest/gtest.h>

#include <string>

namespace cartridge {
namespace {

struct GlobCase {
  std::string pattern;
  std::string name;
  bool match;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GlobCase. Without it a failing row would be listed as raw bytes of the struct.
void PrintTo(const GlobCase& c, std::ostream* os) {
  *os << "'" << c.pattern << "' vs '" << c.name << "'";
}

class GlobMatchTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatchTest, Matches) {
  const GlobCase& c = GetParam();
  EXPECT_EQ(glob_match(c.pattern, c.name), c.match)
      << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

// The text before the first star and the text after the last one may not overlap in the name. With
// "ab*ba" the two ends need four characters, so "aba" fails with three, while "abba" passes with
// the star matching nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatchTest,
    ::testing::Values(
        // "*" alone and the empty pattern.
        GlobCase{"*", "", true}, GlobCase{"*", "a/b/c", true}, GlobCase{"", "", true},
        GlobCase{"", "a", false},
        // No star: exact, case-sensitive.
        GlobCase{"config.json", "config.json", true}, GlobCase{"config.json", "Config.json", false},
        GlobCase{"config.json", "sub/config.json", false},
        // One star.
        GlobCase{"*.gguf", "model.gguf", true}, GlobCase{"*.gguf", "dir/model.gguf", true},
        GlobCase{"*.gguf", ".gguf", true}, GlobCase{"*.gguf", "model.gguf.part", false},
        GlobCase{"*.GGUF", "model.gguf", false}, GlobCase{"model*", "model", true},
        GlobCase{"model*", "models/x", true}, GlobCase{"model*", "mode", false},
        GlobCase{"ab*ba", "aba", false}, GlobCase{"ab*ba", "abba", true},
        GlobCase{"ab*ba", "abXba", true}, GlobCase{"a*a", "a", false},
        // Several stars.
        GlobCase{"a*b*c", "abc", true}, GlobCase{"a*b*c", "acb", false},
        GlobCase{"a*b*c", "aXbYc", true}, GlobCase{"a*b*c", "abcabc", true},
        GlobCase{"**", "", true}, GlobCase{"**", "x/y", true}, GlobCase{"a**", "abc", true},
        GlobCase{"a**", "ba", false}, GlobCase{"*mmproj*", "mmproj-f16.gguf", true},
        GlobCase{"*mmproj*", "model-mmproj.gguf", true}, GlobCase{"*mmproj*", "model.gguf", false},
        GlobCase{"*a*", "a", true}, GlobCase{"*a*", "", false},
        // The last piece may not reuse bytes of a middle piece.
        GlobCase{"*ab*ba", "aba", false}, GlobCase{"x*ab*b", "xab", false},
        GlobCase{"x*ab*b", "xabb", true},
        // No other special characters.
        GlobCase{"a?c", "abc", false}, GlobCase{"a?c", "a?c", true}, GlobCase{"[ab]", "a", false},
        GlobCase{"a\\*", "a\\b", true}));

}  // namespace
}  // namespace cartridge
