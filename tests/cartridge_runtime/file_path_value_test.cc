// Expanding file-path argument values into regular files: literal paths, glob patterns over
// a directory of fixtures (dot files, directories, links), the values accepted, and every
// refusal with its text.
#include "trevik/cartridge_runtime/file_path_value.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::bytes_of;
using Paths = std::vector<std::string>;

constexpr const char* kArg = "media:file-path;textable";

class FilePathValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "Z.txt", ".hidden.txt", "notes.md",
                             "[x].txt", "sub/x.txt", "sub/.y.txt"}) {
      dir_.write(name, name);
    }
    dir_.mkdir("d.txt");  // a directory whose name matches *.txt
    dir_.mkdir("only-dirs/one");
    dir_.mkdir("only-dirs/two");
    ASSERT_EQ(::symlink("a.txt", dir_.path("link-to-a").c_str()), 0);
    ASSERT_EQ(::symlink("missing", dir_.path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", dir_.path("loop").c_str()), 0);
  }

  std::string p(const std::string& relative) const { return dir_.path(relative); }
  Paths ps(std::initializer_list<const char*> relative) const {
    Paths out;
    for (const char* r : relative) out.push_back(p(r));
    return out;
  }

  // The paths a text value expands to in command-line mode, or the error's display text.
  std::string expand_text(const std::string& pattern, Paths* paths) const {
    auto result = expand_file_path_value(CborValue::text(pattern), kArg, true);
    if (!result.ok()) return result.error().to_string();
    *paths = *result;
    return "";
  }

  testing::TempDir dir_;
};

TEST_F(FilePathValueTest, GlobsYieldRegularFilesInByteOrder) {
  struct Case {
    std::string pattern;
    Paths expected;
  };
  const Case cases[] = {
      // Wildcards match dot files; the directory d.txt is skipped; upper case sorts first.
      {p("*.txt"), ps({".hidden.txt", "Z.txt", "[x].txt", "a.txt", "b.txt", "c.txt"})},
      {p("?.txt"), ps({"Z.txt", "a.txt", "b.txt", "c.txt"})},
      {p("[ab].txt"), ps({"a.txt", "b.txt"})},
      {p("[!ab].txt"), ps({"Z.txt", "c.txt"})},
      {p("[[:upper:]].txt"), ps({"Z.txt"})},
      {p("[[]x[]].txt"), ps({"[x].txt"})},
      {p("\\[x\\].txt"), ps({"[x].txt"})},
      // "." and ".." are directories and never matches.
      {p(".*"), ps({".hidden.txt"})},
      {p("*/*.txt"), ps({"sub/.y.txt", "sub/x.txt"})},
      // A link is followed: it names a regular file. The dangling one and the loop are not.
      {p("l*"), ps({"link-to-a"})},
      {p("*-to-?"), ps({"link-to-a"})},
  };
  for (const Case& c : cases) {
    Paths paths;
    EXPECT_EQ(expand_text(c.pattern, &paths), "") << c.pattern;
    EXPECT_EQ(paths, c.expected) << c.pattern;
  }
}

TEST_F(FilePathValueTest, WildcardsNeverClimbOutThroughDotDirectories) {
  // sub/.. would lead back to a.txt; a wildcard must not match "." or "..".
  Paths paths;
  EXPECT_EQ(expand_text(p("sub/*/a.txt"), &paths),
            "Handler error: No files matched glob pattern '" + p("sub/*/a.txt") + "'");
  EXPECT_EQ(expand_text(p("sub/.*/a.txt"), &paths),
            "Handler error: No files matched glob pattern '" + p("sub/.*/a.txt") + "'");
  // Named literally, a parent directory is an ordinary part of the path.
  EXPECT_EQ(expand_text(p("sub/../?.txt"), &paths), "");
  EXPECT_EQ(paths, ps({"sub/../Z.txt", "sub/../a.txt", "sub/../b.txt", "sub/../c.txt"}));
}

TEST_F(FilePathValueTest, LiteralPathsAndValueKinds) {
  // Literal paths are kept as given, links followed.
  Paths paths;
  EXPECT_EQ(expand_text(p("link-to-a"), &paths), "");
  EXPECT_EQ(paths, ps({"link-to-a"}));

  // A byte string is one pattern.
  auto from_bytes = expand_file_path_value(CborValue::bytes(bytes_of(p("b.txt"))), kArg, true);
  ASSERT_TRUE(from_bytes.ok());
  EXPECT_EQ(*from_bytes, ps({"b.txt"}));

  // Outside command-line mode an array gives one pattern per item, in order; a file named
  // twice is listed twice.
  CborValue array = CborValue::array({CborValue::bytes(bytes_of(p("c.txt"))),
                                      CborValue::text(p("[ab].txt")), CborValue::text(p("c.txt"))});
  auto from_array = expand_file_path_value(array, kArg, false);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, ps({"c.txt", "a.txt", "b.txt", "c.txt"}));
}

TEST_F(FilePathValueTest, RefusalsCarryTheirTexts) {
  const std::string unclosed = p("a[b.txt");
  const std::string not_utf8 = p("a") + "\xff";
  struct Case {
    const char* what;
    CborValue value;
    bool cli_mode;
    std::string expected;
  };
  const Case cases[] = {
      {"missing literal", CborValue::text(p("nope.txt")), true,
       "Handler error: File not found: '" + p("nope.txt") + "'"},
      {"dangling link", CborValue::text(p("dangling")), true,
       "Handler error: File not found: '" + p("dangling") + "'"},
      {"literal directory", CborValue::text(p("sub")), true,
       "Handler error: Path is not a regular file: '" + p("sub") + "'"},
      {"pattern matching only directories", CborValue::text(p("only-dirs/*")), true,
       "Handler error: No files matched glob pattern '" + p("only-dirs/*") + "'"},
      {"matching is case-sensitive", CborValue::text(p("*.TXT")), true,
       "Handler error: No files matched glob pattern '" + p("*.TXT") + "'"},
      {"pattern in a missing directory", CborValue::text(p("missing/*.txt")), true,
       "Handler error: No files matched glob pattern '" + p("missing/*.txt") + "'"},
      {"unclosed bracket", CborValue::text(unclosed), true,
       "Handler error: Invalid glob pattern '" + unclosed +
           "': the character class opened by '[' at byte " + std::to_string(unclosed.find('[')) +
           " is not closed"},
      {"bracket closed only in the next folder", CborValue::text(p("[a/b]")), true,
       "Handler error: Invalid glob pattern '" + p("[a/b]") +
           "': the character class opened by '[' at byte " + std::to_string(p("").size() + 1) +
           " is not closed"},
      {"unreadable directory", CborValue::text(p("loop/*")), true,
       "Handler error: Glob error: " + p("loop") + ": Too many levels of symbolic links"},
      {"NUL byte inside a path", CborValue::bytes(bytes_of(std::string(p("a.txt")) + '\0' + "x")),
       true, "Handler error: File not found: '" + p("a.txt") + '\0' + "x'"},
      {"bytes that are not UTF-8 are read with U+FFFD", CborValue::bytes(bytes_of(not_utf8)), true,
       "Handler error: File not found: '" + p("a") + "\xef\xbf\xbd'"},
      {"array in command-line mode", CborValue::array({CborValue::text(p("a.txt"))}), true,
       "Handler error: File-path arg 'media:file-path;textable' received a CBOR Array value in "
       "CLI mode; CLI dispatch must expand globs before calling into the runtime"},
      {"array with another item",
       CborValue::array({CborValue::text(p("a.txt")), CborValue::uint(5)}), false,
       "Handler error: File-path arg 'media:file-path;textable' array contained an unsupported "
       "CBOR item: Integer(5)"},
      {"value of another kind", CborValue::boolean(true), false,
       "Handler error: File-path arg 'media:file-path;textable' value must be Bytes, Text, or "
       "(CBOR mode) Array — got Bool(true)"},
      {"second pattern fails after a good first",
       CborValue::array({CborValue::text(p("a.txt")), CborValue::text(p("none*"))}), false,
       "Handler error: No files matched glob pattern '" + p("none*") + "'"},
  };
  for (const Case& c : cases) {
    auto result = expand_file_path_value(c.value, kArg, c.cli_mode);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_TRUE(result.error().is<RuntimeError::Handler>()) << c.what;
    EXPECT_EQ(result.error().to_string(), c.expected) << c.what;
  }
}

TEST(SplitPathLinesTest, LinesTrimmedWithoutEmptyOnes) {
  struct Case {
    std::string text;
    Paths expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"  a b  \n\t\n\n c\t", {"a b", "c"}},
      {"\xc2\xa0x\xe3\x80\x80\n", {"x"}},  // Unicode white space is trimmed too
      {"a\rb\n", {"a\rb"}},                // a carriage return inside a line stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_path_lines(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
