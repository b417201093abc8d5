// The test cartridge run as a program from the command line: what it prints on
// standard output and standard error, and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_util.h"
#include "support/child_run.h"
#include "support/test_host.h"

namespace trevik::cartridge_runtime {
namespace {

using test_support::ChildRun;
using test_support::ChildSpec;

// How the program's standard input is given.
enum class Stdin { kEmptyPipe, kPiped, kTerminal };

// Runs the test cartridge to its end and returns its exit status and both outputs. Only kTerminal
// changes how the child is started; kEmptyPipe and kPiped differ just in the input text the caller
// passes.
ChildRun run_cartridge(std::vector<std::string> args, Stdin kind = Stdin::kEmptyPipe,
                       const std::string& input = "") {
  ChildSpec spec{VANTOREL_TEST_CARTRIDGE, std::move(args), {}, kind == Stdin::kTerminal};
  ChildRun r = test_support::run_child(spec, input);
  // Checked here once, so the tests can treat the status and outputs as those of a program that
  // was started and ended in time.
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

// Columns are padded by characters: "zähle" has five and gets 11 spaces, although it takes six
// bytes in UTF-8. Padding by bytes would shift its description one column to the left.
const char* const kGeneralHelp =
    "Usage: testcart <command> [options]\n"
    "\n"
    "Commands:\n"
    "    manifest         Output cartridge manifest as JSON\n"
    "    identity        The categorical identity morphism. Echoes input as output unchanged. "
    "Mandatory in every capability set.\n"
    "    echo            Prints its input unchanged\n"
    "    args            Shows the value each argument received\n"
    "    cat             Prints each file\n"
    "    report          Logs, fills a side output, prints\n"
    "    zähle           Zählt die Bytes der Eingabe\n"
    "\n"
    "Run '<command> --help' for more information on a command.\n";

TEST(CliProgram, WithoutArgumentsTheCartridgeSpeaksFramesInstead) {
  // An empty word list leaves the program path as the sole argument, the one case that selects
  // host frames.
  auto host = test_support::TestHost::start(ChildSpec{VANTOREL_TEST_CARTRIDGE, {}, {}});
  ASSERT_TRUE(host.ok()) << host.error();
  auto limits = (*host)->hello();
  ASSERT_TRUE(limits.ok()) << limits.error();
  const CborValue* manifest = (*host)->cartridge_hello()->meta_value("manifest");
  ASSERT_NE(manifest, nullptr);
  // The manifest travels as a byte string in the hello's meta values, so it is turned into text
  // before the search.
  ASSERT_NE(manifest->as_bytes(), nullptr);
  std::string text(manifest->as_bytes()->begin(), manifest->as_bytes()->end());
  // There is no space after the colon here, because the hello carries compact JSON, while the
  // manifest command prints an indented form.
  EXPECT_NE(text.find("\"name\":\"testcart\""), std::string::npos) << text;
  auto status = (*host)->finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << *status << "\n" << (*host)->stderr_text();
}

TEST(CliProgram, GeneralHelpGoesToStandardError) {
  for (const char* word : {"--help", "-h"}) {
    ChildRun r = run_cartridge({word});
    EXPECT_EQ(r.status.code, 0) << word;
    EXPECT_EQ(r.err, kGeneralHelp) << word;
    EXPECT_EQ(r.out, "") << word;
  }
}

TEST(CliProgram, CapHelpGoldenTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* help;
  };
  // An argument with two sources has two lines with the same description, as in the help for
  // "count". The argument of "report" has no description, so the marker alone follows the padding,
  // with its leading space.
  const Case cases[] = {
      {{"args", "--help"},
       "Usage: args [options]\n"
       "\n"
       "Shows the value each argument received\n"
       "\n"
       "Arguments:\n"
       "    --name          Who (required)\n"
       "    <arg0>          How many\n"
       "    <arg1>          Fast or slow\n"
       "    --tags          Tag list\n"
       "    -o              Optional, no default\n"},
      // Any alias of the cap; the usage line names the first.
      {{"count", "-h"},
       "Usage: zähle [options]\n"
       "\n"
       "Zählt die Bytes der Eingabe\n"
       "\n"
       "Arguments:\n"
       "    <stdin>         Eingabe (required)\n"
       "    <arg0>          Eingabe (required)\n"},
      {{"report", "--help"},
       "Usage: report [options]\n\nLogs, fills a side output, prints\n\nArguments:\n"
       "    <arg0>           (required)\n"},
  };
  for (const Case& c : cases) {
    ChildRun r = run_cartridge(c.args);
    EXPECT_EQ(r.status.code, 0) << c.args[0];
    EXPECT_EQ(r.err, c.help) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(CliProgram, ManifestIsPrettyJsonOnStandardOutput) {
  // The help word after "manifest" has no effect: the JSON still goes to standard output, and
  // standard error stays empty.
  ChildRun r = run_cartridge({"manifest", "--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err, "");
  // Stops the test on short output, because the substr calls below depend on the length. The 94
  // characters compared first are exactly the five expected lines: 2 + 22 + 22 + 24 + 24.
  ASSERT_GT(r.out.size(), 200u);
  // Two-space indentation, keys in declared order, one final newline.
  EXPECT_EQ(r.out.substr(0, 94),
            "{\n"
            "  \"name\": \"testcart\",\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"channel\": \"nightly\",\n"
            "  \"registry_url\": null,\n");
  EXPECT_NE(r.out.find("\n      \"caps\": [\n        {\n          \"urn\": \"cap:effect=none\",\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\"aliases\": [\n            \"zähle\",\n            \"count\"\n"),
            std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  // The ordered type keeps keys as they were read, so the round trip below checks their order and
  // spacing throughout the text. With false as the last argument, bad JSON gives a discarded value
  // instead of an exception.
  auto parsed = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed.dump(2) + "\n", r.out);
}

TEST(CliProgram, FailuresExitWithOneAndPrintNothing) {
  // In the last command the word fills the first position, but a positional word cannot stand in
  // for the required flag.
  const std::vector<std::vector<std::string>> commands = {
      {"nosuch"}, {"nosuch", "--help"},        {"--help", "extra"},
      {""},       {"args", "positional-only"},  // --name is required
  };
  for (const auto& args : commands) {
    ChildRun r = run_cartridge(args);
    EXPECT_EQ(r.status.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // The program does not print the error itself; the exit status is the sole sign of failure.
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(CliProgram, AliasAloneReadsPipedInputButNotATerminal) {
  // The length is given because the text holds a zero byte, at which a plain string constructor
  // would stop. The 17 written characters and the literal's closing zero make 18. With the 600,000
  // letters the input is 600,018 bytes, too much for a single default-sized Linux pipe buffer.
  const std::string input = std::string("line one\n\0binary\xff", 18) + std::string(600'000, 'z');
  ChildRun piped = run_cartridge({"echo"}, Stdin::kPiped, input);
  EXPECT_EQ(piped.status.code, 0) << piped.err;
  // Compares inside EXPECT_TRUE so that a failure prints two sizes and not both huge strings.
  EXPECT_TRUE(piped.out == input) << "printed " << piped.out.size() << " of " << input.size()
                                  << " bytes";
  EXPECT_EQ(piped.err, "");

  // The alias is not ASCII, so this also shows that its UTF-8 bytes pass through the argument list
  // and match. The output is the number of bytes, 5 for "12345".
  ChildRun counted = run_cartridge({"zähle"}, Stdin::kPiped, "12345");
  EXPECT_EQ(counted.status.code, 0) << counted.err;
  EXPECT_EQ(counted.out, "5");

  // The same command with a terminal on standard input has no input at all.
  ChildRun terminal = run_cartridge({"echo"}, Stdin::kTerminal, "typed\n");
  EXPECT_EQ(terminal.status.code, 1);
  EXPECT_EQ(terminal.out, "");
  EXPECT_EQ(terminal.err, "");

  // A cap none of whose arguments reads standard input refuses piped input.
  ChildRun no_stdin = run_cartridge({"report"}, Stdin::kPiped, "data");
  EXPECT_EQ(no_stdin.status.code, 1);
  EXPECT_EQ(no_stdin.out + no_stdin.err, "");
}

TEST(CliProgram, ArgumentWordsPipedInputAndTerminal) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Stdin kind;
    std::string input;
    std::string printed;
  };
  // A pipe that holds nothing counts as no input, so the second row falls through to the word. As
  // soon as the pipe holds data, standard input comes first and the word is not used.
  const Case cases[] = {
      {"word with a terminal", {"echo", "hello"}, Stdin::kTerminal, "", "hello"},
      {"word with empty piped input", {"echo", "hello"}, Stdin::kEmptyPipe, "", "hello"},
      {"non-empty piped input wins over the word",
       {"echo", "hello"},
       Stdin::kPiped,
       "piped",
       "piped"},
      // Three words: -v is a flag taking x; the cap reads its input.
      {"alias, flag and another word run the cap",
       {"echo", "-v", "x"},
       Stdin::kPiped,
       "piped",
       "piped"},
  };
  for (const Case& c : cases) {
    ChildRun r = run_cartridge(c.args, c.kind, c.input);
    EXPECT_EQ(r.status.code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.printed) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST(CliProgram, FlagPositionalAndDefaultValues) {
  struct Case {
    std::vector<std::string> words;
    std::string printed;
  };
  // Lines follow the declared order of the arguments, not the order of the words. Without a value,
  // count is 3, mode is fast and tags is [1,2], while opt has no default and its line is missing.
  // In the third row "2" goes with --unknown and "-x" with --name, so "1" is position 0 and "3" is
  // position 1. An empty value such as "--tags=" replaces the default.
  const Case cases[] = {
      {{"--name", "ann"}, "media:name=ann\nmedia:count=3\nmedia:mode=fast\nmedia:tags=[1,2]\n"},
      {{"--name=bob", "7", "slow", "--tags", "x", "-o", "-v"},
       "media:name=bob\nmedia:count=7\nmedia:mode=slow\nmedia:tags=x\nmedia:opt=-v\n"},
      // The word after a flag is its value, not a positional word, even when the cap does not
      // declare the flag.
      {{"1", "--unknown", "2", "--name", "-x", "3"},
       "media:name=-x\nmedia:count=1\nmedia:mode=3\nmedia:tags=[1,2]\n"},
      {{"--name=", "--tags="}, "media:name=\nmedia:count=3\nmedia:mode=fast\nmedia:tags=\n"},
      // The first occurrence of a flag decides.
      {{"--name", "first", "--name", "second"},
       "media:name=first\nmedia:count=3\nmedia:mode=fast\nmedia:tags=[1,2]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"args"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ChildRun r = run_cartridge(args);
    EXPECT_EQ(r.status.code, 0) << c.words[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.printed) << c.words[0];
  }
  // --name as the last word has no value: the required argument is missing.
  ChildRun missing = run_cartridge({"args", "5", "--name"});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_EQ(missing.out + missing.err, "");
}

TEST(CliProgram, LogLinesAndSideOutputsGoToStandardError) {
  ChildRun r = run_cartridge({"report", "hi"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "main:hi");
  // The side output is not dropped silently: a note naming its media type takes its place on
  // standard error, in sequence with the log and progress lines. Standard output thus holds
  // nothing but the main output and can be piped on.
  EXPECT_EQ(r.err,
            "[warn] careful: hi\n"
            "[info] output 'media:json' was produced and is not printed: standard output carries "
            "the main output\n"
            "[progress] half way\n");
}

class CliProgramFiles : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so files of one test cannot match the patterns
  // of another.
  testing::TempDir dir_;
};

TEST_F(CliProgramFiles, GlobOverThreeFilesRunsOncePerFileInOrder) {
  // The files are written out of name order, so the expected order cannot come from the order of
  // creation.
  dir_.write("b.txt", "second;");
  dir_.write("a.txt", "first;");
  dir_.write("c.txt", "third;");
  dir_.mkdir("d.txt");  // a directory: not a file to run on
  ChildRun r = run_cartridge({"cat", dir_.path("*.txt")});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "first;second;third;");
  // One log line per run gives the size of that file: 6, 7 and 6 bytes, in the same order as the
  // output.
  EXPECT_EQ(r.err, "[info] cat: 6 bytes\n[info] cat: 7 bytes\n[info] cat: 6 bytes\n");
}

TEST_F(CliProgramFiles, FailureInTheSecondRunStopsAfterTheFirstRunsOutput) {
  dir_.write("1.txt", "one;");
  // This content makes the cat cap fail. It sits in the middle file so that both the finished run
  // before it and the skipped run after it can be observed.
  dir_.write("2.txt", "FAIL");
  dir_.write("3.txt", "three;");
  ChildRun r = run_cartridge({"cat", dir_.path("*.txt")});
  EXPECT_EQ(r.status.code, 1);
  // Output of a run that has already succeeded stays printed, so a caller has to look at the exit
  // status to know whether the list was completed.
  EXPECT_EQ(r.out, "one;");
  // The failing run's own log line is printed; the error itself is not, and the third run
  // never starts.
  EXPECT_EQ(r.err, "[info] cat: 4 bytes\n[info] cat: 4 bytes\n");
}

TEST_F(CliProgramFiles, FilePathErrorsEndTheRunWithoutOutput) {
  dir_.mkdir("sub");
  // The arguments are a pattern that matches nothing, a file that does not exist, and a directory
  // named directly. A directory that a pattern happens to match is passed over, but one given by
  // its own path is an error.
  for (std::string arg : {dir_.path("nothing-*.txt"), dir_.path("missing.txt"), dir_.path("sub")}) {
    ChildRun r = run_cartridge({"cat", arg});
    EXPECT_EQ(r.status.code, 1) << arg;
    // Not even the size line appears, unlike in the failing run above, where the cap had already
    // received the file.
    EXPECT_EQ(r.out + r.err, "") << arg;
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
