// Splitting a command-line payload into one run per file, and the whole way from words to
// the payloads the op receives.
#include "trevik/cartridge_runtime/cli_foreach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"
#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cartridge_runtime/cli_payload.h"
#include "trevik/cartridge_runtime/effective_payload.h"

namespace trevik::cartridge_runtime {
namespace {

using cap::ArgSource;
using testing::bytes_of;
using testing::element;
using testing::kFileList;
using testing::kSummarizeCap;
using testing::kTextFile;
using testing::make_arg;
using testing::make_cap;
using testing::payload_of;

constexpr const char* kOther = "media:file-path;image";  // one file per run, path only

class CliForeachTest : public ::testing::Test {
 protected:
  // Each file's content names the file, so a test that reads one can tell which it was. The names
  // are chosen by match count: "*.txt" finds three files, "*.png" two and "*.md" one.
  void SetUp() override {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "one.md", "x.png", "y.png"}) {
      dir_.write(name, std::string("contents of ") + name);
    }
    // This directory matches "*.txt" as well, so the three-run tests also show that directories
    // are left out of the expansion.
    dir_.mkdir("folder.txt");
  }

  // The four arguments cover the cases the splitter separates: two scalar file paths that can each
  // become the axis, a file list whose is_sequence flag keeps it from splitting, and a mode that
  // is no path at all. Only the first and the list have a stdin source.
  cap::Cap cap() const {
    return make_cap(
        kSummarizeCap,
        {make_arg(kTextFile, true,
                  {ArgSource::from_stdin("media:textable"), ArgSource::from_position(0)}),
         make_arg(kOther, false, {ArgSource::from_cli_flag("--image")}),
         make_arg(kFileList, false,
                  {ArgSource::from_stdin("media:textable;list"), ArgSource::from_cli_flag("--all")},
                  /*is_sequence=*/true),
         make_arg("media:mode;textable", false, {ArgSource::from_cli_flag("--mode")})});
  }

  std::string p(const std::string& relative) const { return dir_.path(relative); }

  testing::TempDir dir_;
};

TEST_F(CliForeachTest, ThreeFilesGiveThreeRunsWithTheirPathsInNameOrder) {
  const CborValue mode = element("media:mode;textable", CborValue::bytes(bytes_of("fast")));
  // The pattern goes in as CBOR bytes, while the runs below hold each path as CBOR text. The mode
  // element is repeated in every run with its bytes value untouched.
  const Bytes payload =
      payload_of({element(kTextFile, CborValue::bytes(bytes_of(p("*.txt")))), mode});
  auto runs = build_cli_foreach_iterations(payload, cap());
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 3u);
  const char* names[] = {"a.txt", "b.txt", "c.txt"};  // the directory folder.txt is no run
  for (std::size_t i = 0; i < 3; ++i) {
    // Comparing whole encoded payloads also pins the order of the elements, and the index pins the
    // order of the runs.
    EXPECT_EQ((*runs)[i], payload_of({element(kTextFile, CborValue::text(p(names[i]))), mode}))
        << i;
  }
}

// A payload without an axis gives exactly one run, not zero, so an op still runs once even for an
// empty array.
TEST_F(CliForeachTest, PayloadsThatAreNotSplitStayByteForByte) {
  struct Case {
    const char* what;
    Bytes payload;
  };
  // In the first case "*.md" matches only one.md, and the run still carries the pattern instead of
  // the path found. In the second, "*.txt" matches three files but belongs to the sequence
  // argument. In the fourth, the last map has a usable pattern under a media_urn that is an
  // integer, so it is passed over rather than refused.
  const Case cases[] = {
      {"pattern matching one file",
       payload_of({element(kTextFile, CborValue::bytes(bytes_of(p("*.md"))))})},
      {"sequence argument matching three files",
       payload_of({element(kTextFile, CborValue::text(p("a.txt"))),
                   element(kFileList, CborValue::text(p("*.txt")))})},
      {"argument that is no file path",
       payload_of({element("media:mode;textable", CborValue::text(p("*.txt")))})},
      {"elements that are not maps, or lack a media URN text or a value",
       payload_of({CborValue::uint(7),
                   CborValue::map({{CborValue::text("media_urn"), CborValue::text(kTextFile)}}),
                   CborValue::map({{CborValue::text("media_urn"), CborValue::uint(1)},
                                   {CborValue::text("value"), CborValue::text(p("*.txt"))}})})},
      {"empty array", payload_of({})},
  };
  for (const Case& c : cases) {
    auto runs = build_cli_foreach_iterations(c.payload, cap());
    ASSERT_TRUE(runs.ok()) << c.what << ": " << runs.error();
    // Equality with a one-element vector checks the number of runs and the bytes together.
    EXPECT_EQ(*runs, std::vector<Bytes>{c.payload}) << c.what;
  }
}

TEST_F(CliForeachTest, OneAxisAtMost) {
  // Two and one: the two-file argument is the axis, the other keeps its pattern.
  const CborValue single_png = element(kOther, CborValue::text(p("x.*")));
  // "[ab].txt" gives two runs and "x.*" matches x.png alone, so both runs carry the text "x.*"
  // unexpanded.
  auto two = build_cli_foreach_iterations(
      payload_of({element(kTextFile, CborValue::text(p("[ab].txt"))), single_png}), cap());
  ASSERT_TRUE(two.ok()) << two.error();
  EXPECT_EQ(*two, (std::vector<Bytes>{
                      payload_of({element(kTextFile, CborValue::text(p("a.txt"))), single_png}),
                      payload_of({element(kTextFile, CborValue::text(p("b.txt"))), single_png})}));

  // An element that matches no declared argument counts as a single-file argument.
  auto undeclared = build_cli_foreach_iterations(
      payload_of({element("media:file-path;undeclared", CborValue::text(p("*.png")))}), cap());
  ASSERT_TRUE(undeclared.ok());
  // x.png and y.png, one run each.
  EXPECT_EQ(undeclared->size(), 2u);

  // Three text files and two images could be paired in six ways. The splitter doesn't multiply
  // them out but fails, and the error is a Handler one.
  auto ambiguous =
      build_cli_foreach_iterations(payload_of({element(kTextFile, CborValue::text(p("*.txt"))),
                                               element(kOther, CborValue::text(p("*.png")))}),
                                   cap());
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_TRUE(ambiguous.error().is<RuntimeError::Handler>());
  EXPECT_EQ(ambiguous.error().to_string(),
            "Handler error: Multiple file-path arguments with is_sequence=false each resolved to "
            "more than one file; the ForEach axis is ambiguous. Declare at most one such arg as "
            "scalar, or mark additional args as is_sequence=true.");
}

// "?.txt" stands for one character before the dot, so it finds a.txt, b.txt and c.txt. Had the
// first value counted, the pattern would have been "ignored" and the three runs could not come
// out.
TEST_F(CliForeachTest, ReadsEntriesLenientlyAndReplacesEveryValueEntry) {
  // Entries in reverse order, the value given twice (the last one counts for expansion).
  const CborValue twice =
      CborValue::map({{CborValue::text("value"), CborValue::text("ignored")},
                      {CborValue::text("media_urn"), CborValue::text(kTextFile)},
                      {CborValue::text("value"), CborValue::text(p("?.txt"))},
                      {CborValue::uint(9), CborValue::text("kept")}});
  auto runs = build_cli_foreach_iterations(payload_of({twice}), cap());
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 3u);
  // Both value entries now hold the path, including the one that was not used for expansion. The
  // order of the entries and the integer key 9 survive, so a run is the original map with its
  // values swapped, not a map built anew.
  const CborValue expected_first =
      CborValue::map({{CborValue::text("value"), CborValue::text(p("a.txt"))},
                      {CborValue::text("media_urn"), CborValue::text(kTextFile)},
                      {CborValue::text("value"), CborValue::text(p("a.txt"))},
                      {CborValue::uint(9), CborValue::text("kept")}});
  EXPECT_EQ(runs->front(), payload_of({expected_first}));
}

TEST_F(CliForeachTest, Failures) {
  struct Case {
    const char* what;
    Bytes payload;
    std::string expected;
  };
  // The byte cases fail in different ways: 0x82 0x01 announces two items and holds one, while 0x80
  // 0x00 is a complete empty array followed by an extra integer. The URN media:a=" opens a quote
  // that never closes. A pattern without matches is an error, not an empty list of runs. An array
  // value is refused even when it holds a single existing path.
  const Case cases[] = {
      {"empty payload", {}, "Deserialization error: Failed to parse CBOR arguments: "},
      {"truncated CBOR", {0x82, 0x01}, "Deserialization error: Failed to parse CBOR arguments: "},
      {"bytes after the array",
       {0x80, 0x00},
       "Deserialization error: Failed to parse CBOR arguments: "},
      {"not an array", testing::encode(CborValue::text("x")),
       "Deserialization error: CBOR arguments must be an array"},
      {"media URN that does not parse", payload_of({element("media:a=\"", CborValue::text("x"))}),
       "Handler error: Invalid argument media URN 'media:a=\"': "},
      {"media URN of another kind", payload_of({element("cap:op=x", CborValue::text("x"))}),
       "Handler error: Invalid argument media URN 'cap:op=x': "},
      {"no file matched", payload_of({element(kTextFile, CborValue::text(p("*.none")))}),
       "Handler error: No files matched glob pattern '" + p("*.none") + "'"},
      {"array value on the command line",
       payload_of({element(kTextFile, CborValue::array({CborValue::text(p("a.txt"))}))}),
       "Handler error: File-path arg 'media:file-path;textable' received a CBOR Array value in "
       "CLI mode"},
  };
  for (const Case& c : cases) {
    auto runs = build_cli_foreach_iterations(c.payload, cap());
    ASSERT_FALSE(runs.ok()) << c.what;
    // Expected texts are prefixes, because some of the messages go on with the parser's or
    // decoder's own explanation.
    EXPECT_TRUE(runs.error().to_string().starts_with(c.expected)) << c.what << ": " << runs.error();
  }
}

// The command-line path end to end, without the dispatch: words, per-file runs, then the
// effective payload of each run.
TEST_F(CliForeachTest, EachRunReadsItsOwnFile) {
  testing::ScriptedStdin tty = testing::terminal_stdin();
  // The first word has no flag and fills position 0, the text file argument. The pattern is passed
  // on as typed; it becomes paths only in the next step.
  auto payload = build_payload_from_cli(cap(), {p("*.txt"), "--mode", "fast"}, tty.as_cli_stdin());
  ASSERT_TRUE(payload.ok()) << payload.error();
  auto runs = build_cli_foreach_iterations(*payload, cap());
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 3u);
  const char* names[] = {"a.txt", "b.txt", "c.txt"};
  for (std::size_t i = 0; i < runs->size(); ++i) {
    // Must be given a single run, not the payload from the command line: the splitter has by then
    // replaced the pattern with one path, and this step turns that path into the file's content.
    auto effective = extract_effective_payload((*runs)[i], kCborContentType, cap(), true);
    ASSERT_TRUE(effective.ok()) << effective.error();
    // The file argument changes both parts: its URN becomes that of its stdin source,
    // media:textable, and its value the bytes of the file. The mode has no stdin source and passes
    // through as it was.
    EXPECT_EQ(
        *effective,
        payload_of({element("media:textable",
                            CborValue::bytes(bytes_of(std::string("contents of ") + names[i]))),
                    element("media:mode;textable", CborValue::bytes(bytes_of("fast")))}));
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
