/*
 * Checks how ModelSpec reads a text of the form prefix:name?include=...&exclude=..., prints it
 * back in canonical form, and uses the two pattern lists to filter file names. Two parameterized
 * suites carry the parsing rules: one for accepted texts with their parts, one for refused texts
 * with the exact error. Both also run ModelSpec::canonical on the same input, so the short route
 * has to agree with parsing and then printing. The plain tests at the end cover error names, query
 * order and the filter.
 */
#include "cartridge/model/model_spec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cartridge {
namespace {

using List = std::optional<std::vector<std::string>>;

struct ParseCase {
  std::string text;
  std::string prefix;
  std::string name;
  List include;
  List exclude;
  std::string canonical;
};

// Prints the text escaped and in quotes, because some rows hold control characters or white space
// that could not be told apart in a test log.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ModelSpecParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ModelSpecParseTest, ParsesAndPrintsCanonically) {
  const ParseCase& c = GetParam();
  auto spec = ModelSpec::from_string(c.text);
  ASSERT_TRUE(spec.ok()) << spec.error().to_string();
  EXPECT_EQ(spec->repo_prefix, c.prefix);
  EXPECT_EQ(spec->model_name, c.name);
  EXPECT_EQ(spec->include, c.include);
  EXPECT_EQ(spec->exclude, c.exclude);
  EXPECT_EQ(spec->to_string(), c.canonical);
  // canonical has to give the same text as parsing and printing in two steps.
  auto canonical = ModelSpec::canonical(c.text);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, c.canonical);
  // The canonical text is a fixed point.
  auto again = ModelSpec::from_string(c.canonical);
  ASSERT_TRUE(again.ok());
  // Compares the whole spec and not only its text, so printing may lose nothing that parsing kept.
  // It also fixes that a list whose pieces are all empty ends up absent: "vo:m?include=,," prints
  // as "vo:m", and reading that back has to give an equal spec.
  EXPECT_EQ(*again, *spec);
}

// White space outside ASCII, written as UTF-8 bytes: two for U+00A0 and three for U+3000. Trimming
// therefore has to work on whole code points, not on single bytes.
const std::string kNbsp = "\xC2\xA0";
const std::string kIdeographicSpace = "\xE3\x80\x80";

// Each separator splits at its first occurrence only: "vo:owner/name:extra" keeps the second colon
// in the name, "include=a=b" gives the pattern "a=b", and "include=x?y" gives "x?y". Canonical
// text puts include before exclude, but keeps the order and the duplicates inside a list, so
// "b,a,b" stays as it is. When a key is repeated, the later value replaces the earlier one and is
// not added to it.
INSTANTIATE_TEST_SUITE_P(
    Specs, ModelSpecParseTest,
    ::testing::Values(
        ParseCase{"vo:owner/name", "vo", "owner/name", {}, {}, "vo:owner/name"},
        ParseCase{"vo:owner/name:extra", "vo", "owner/name:extra", {}, {}, "vo:owner/name:extra"},
        ParseCase{"vo:m?exclude=*.bin&include=*.gguf", "vo", "m", List{{"*.gguf"}}, List{{"*.bin"}},
                  "vo:m?include=*.gguf&exclude=*.bin"},
        ParseCase{"vo:m?include=a&include=b", "vo", "m", List{{"b"}}, {}, "vo:m?include=b"},
        ParseCase{"vo:m?include=a&include=", "vo", "m", List{{"a"}}, {}, "vo:m?include=a"},
        // A later non-empty value whose pieces are all empty still replaces.
        ParseCase{"vo:m?include=a&include=,,", "vo", "m", {}, {}, "vo:m"},
        ParseCase{"vo:m?include=,,", "vo", "m", {}, {}, "vo:m"},
        ParseCase{"vo:m?include=a=b", "vo", "m", List{{"a=b"}}, {}, "vo:m?include=a=b"},
        ParseCase{"vo:m?include=x?y", "vo", "m", List{{"x?y"}}, {}, "vo:m?include=x?y"},
        ParseCase{"vo:m?include=b,a,b", "vo", "m", List{{"b", "a", "b"}}, {}, "vo:m?include=b,a,b"},
        ParseCase{"vo:m?include=", "vo", "m", {}, {}, "vo:m"},
        // Unicode white space other than the five ASCII characters is trimmed
        // around keys, values and pieces, not refused.
        ParseCase{
            "vo:m?" + kNbsp + "include" + kNbsp + "=" + kIdeographicSpace + "a," + kNbsp + "b\v",
            "vo",
            "m",
            List{{"a", "b"}},
            {},
            "vo:m?include=a,b"},
        ParseCase{"vo:m?include=" + kNbsp, "vo", "m", {}, {}, "vo:m"},
        // Prefix and name are taken verbatim: only the query is trimmed.
        ParseCase{
            kNbsp + "vo:m" + kNbsp, kNbsp + "vo", "m" + kNbsp, {}, {}, kNbsp + "vo:m" + kNbsp}));

struct ErrorCase {
  std::string text;
  ModelSpecError::Kind kind;
  std::string display;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ModelSpecErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The kind and the full text are checked separately, since several different faults share the kind
// InvalidFormat and differ only in the detail they quote.
TEST_P(ModelSpecErrorTest, RefusesWithExactText) {
  const ErrorCase& c = GetParam();
  auto spec = ModelSpec::from_string(c.text);
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().kind(), c.kind);
  EXPECT_EQ(spec.error().to_string(), c.display);
  auto canonical = ModelSpec::canonical(c.text);
  ASSERT_FALSE(canonical.ok());
  // Both entry points have to report the same error for the same input.
  EXPECT_EQ(canonical.error(), spec.error());
}

// The detail is either the whole refused text or a sentence about one query parameter; the frame
// around it is the same for both.
std::string invalid(const std::string& detail) {
  return "Invalid model spec format: '" + detail + "'. Expected format: 'repo_prefix:model_name'";
}

using K = ModelSpecError::Kind;

// ASCII white space anywhere refuses the whole text, which is then quoted in full. Query
// parameters are checked from left to right and the first fault wins: "foo&bar=1" complains about
// foo, "bar=1&foo" about bar. A bare "?" or a trailing "&" leaves a parameter without "=", which
// is an error. Keys are trimmed before they are compared, so the message for the last row names a
// bare "tag".
INSTANTIATE_TEST_SUITE_P(
    Specs, ModelSpecErrorTest,
    ::testing::Values(
        ErrorCase{"owner/name", K::InvalidFormat, invalid("owner/name")},
        ErrorCase{":name", K::EmptyRepoPrefix, "Model spec repository prefix cannot be empty"},
        ErrorCase{"vo:", K::EmptyModelName, "Model spec model name cannot be empty"},
        ErrorCase{"vo:?include=a", K::EmptyModelName, "Model spec model name cannot be empty"},
        ErrorCase{"vo:m?include= a", K::InvalidFormat, invalid("vo:m?include= a")},
        ErrorCase{"vo:m\t", K::InvalidFormat, invalid("vo:m\t")},
        ErrorCase{"v o:m", K::InvalidFormat, invalid("v o:m")},
        ErrorCase{"\r:m", K::InvalidFormat, invalid("\r:m")},
        ErrorCase{"vo:m?Include=a", K::InvalidFormat, invalid("Unknown query parameter: Include")},
        ErrorCase{"vo:m?", K::InvalidFormat, invalid("Invalid query parameter: ")},
        ErrorCase{"vo:m?include=a&", K::InvalidFormat, invalid("Invalid query parameter: ")},
        ErrorCase{"vo:m?foo&bar=1", K::InvalidFormat, invalid("Invalid query parameter: foo")},
        ErrorCase{"vo:m?bar=1&foo", K::InvalidFormat, invalid("Unknown query parameter: bar")},
        ErrorCase{"vo:m?" + kNbsp + "tag" + kNbsp + "=x", K::InvalidFormat,
                  invalid("Unknown query parameter: tag")}));

TEST(ModelSpecErrorNameTest, NamesAreTheVariants) {
  EXPECT_EQ(ModelSpecError::invalid_format("x").name(), "InvalidFormat");
  EXPECT_EQ(ModelSpecError::empty_repo_prefix().name(), "EmptyRepoPrefix");
  EXPECT_EQ(ModelSpecError::empty_model_name().name(), "EmptyModelName");
}

// Two texts that differ only in the order of their parameters get one canonical text, so that text
// can be compared in place of the spec.
TEST(ModelSpecTest, CanonicalTextMakesQueryOrderIrrelevant) {
  auto a = ModelSpec::canonical("vo:m?exclude=b&include=a");
  auto b = ModelSpec::canonical("vo:m?include=a&exclude=b");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// A file has to match an include pattern and no exclude pattern. "mmproj-f16.gguf" matches both
// lists and is refused, so exclude wins. The star also crosses the slash in "sub/model-q4.gguf",
// and letter case counts.
TEST(ModelSpecTest, FilterAdmitsIncludedAndNotExcluded) {
  auto spec = ModelSpec::from_string("vo:m?include=*.gguf&exclude=*mmproj*");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->should_include_file("model-q4.gguf"));
  EXPECT_TRUE(spec->should_include_file("sub/model-q4.gguf"));
  EXPECT_FALSE(spec->should_include_file("mmproj-f16.gguf"));
  EXPECT_FALSE(spec->should_include_file("config.json"));
  EXPECT_FALSE(spec->should_include_file("MODEL.GGUF"));
}

TEST(ModelSpecTest, FilterEdgeShapes) {
  ModelSpec none{"vo", "m", {}, {}};
  EXPECT_TRUE(none.should_include_file("anything"));
  EXPECT_TRUE(none.should_include_file(""));

  // Without an include list, whatever is not excluded is admitted.
  ModelSpec exclude_only{"vo", "m", {}, List{{"*.bin"}}};
  EXPECT_TRUE(exclude_only.should_include_file("a.gguf"));
  EXPECT_FALSE(exclude_only.should_include_file("a.bin"));

  // Empty lists built by hand behave as absent ones.
  ModelSpec empty_lists{"vo", "m", List{std::vector<std::string>{}},
                        List{std::vector<std::string>{}}};
  EXPECT_TRUE(empty_lists.should_include_file("x"));
  EXPECT_EQ(empty_lists.to_string(), "vo:m");

  // Matching one of several include patterns is enough.
  ModelSpec two_includes{"vo", "m", List{{"*.gguf", "*.json"}}, {}};
  EXPECT_TRUE(two_includes.should_include_file("config.json"));
  EXPECT_FALSE(two_includes.should_include_file("a.bin"));
}

}  // namespace
}  // namespace cartridge
