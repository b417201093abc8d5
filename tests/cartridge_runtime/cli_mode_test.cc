/*
 * Drives the command-line mode in process, with a scripted standard input and captured output
 * streams. A command word is resolved to help, to the manifest or to a cap by its alias; for a
 * cap, the remaining words become argument values and the registered op prints to standard output.
 * The fixture holds one runtime and one set of streams for a test, so output of several runs adds
 * up unless a test brings its own stream. Many tests also check what was not done, by looking for
 * empty streams and a read count of zero.
 */
#include "trevik/cartridge_runtime/cli_mode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "captured_stream.h"
#include "cli_test_util.h"
#include "trevik/cartridge_runtime/cli_help.h"
#include "trevik/cartridge_runtime/standard_ops.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::cap_urn;
using testing::CapturedStream;
using testing::ScriptedStdin;

// The count includes the program path, so 1 means no words were given. A count of 0, with not even
// a path, goes to the command line, which refuses an empty list.
TEST(ChooseRunMode, OnlyTheProgramPathAloneMeansHostFrames) {
  EXPECT_EQ(choose_run_mode(1), RunMode::kHostFrames);
  EXPECT_EQ(choose_run_mode(0), RunMode::kCommandLine);
  EXPECT_EQ(choose_run_mode(2), RunMode::kCommandLine);
  EXPECT_EQ(choose_run_mode(7), RunMode::kCommandLine);
}

// A cap that no registration serves, one without a stdin source and one
// without aliases, beside the identity cap.
class CliModeTest : public ::testing::Test {
 protected:
  static cap::Cap flag_only_cap() {
    cap::Cap c = cap::Cap::with_description(cap_urn("cap:in=media:void;out=media:flagged"),
                                            "Flagged", {"flagged"}, "Takes a flag only");
    c.args = {
        cap::CapArg::create("media:mode", "mode", true, {cap::ArgSource::from_cli_flag("--mode")})};
    c.outputs = {cap::CapOutput::create("media:flagged", "out", "")};
    return c;
  }
  // A cap reading its words at positions 0 to `last_position`, the first of them after
  // piped input.
  static cap::Cap positional_cap(std::string alias, std::uint64_t last_position) {
    // The alias is also the output media name, so the URN follows from it: "pair" gives
    // cap:in=media:first;out=media:pair. The registrations in runtime() spell out the same URNs
    // and must change together with this.
    cap::Cap c = cap::Cap::with_description(cap_urn("cap:in=media:first;out=media:" + alias), alias,
                                            {alias}, "Reads positions");
    c.args = {cap::CapArg::create(
        "media:first", "first", true,
        {cap::ArgSource::from_stdin("media:first"), cap::ArgSource::from_position(0)})};
    // Starts at 1 because position 0 belongs to the argument above. With last_position 0 the loop
    // adds nothing, and with 1 it adds a single optional argument, media:at1.
    for (std::uint64_t p = 1; p <= last_position; ++p) {
      c.args.push_back(cap::CapArg::create("media:at" + std::to_string(p), "at", false,
                                           {cap::ArgSource::from_position(p)}));
    }
    c.outputs = {cap::CapOutput::create("media:" + alias, "out", "")};
    return c;
  }
  static cap::Cap orphan_cap() {
    cap::Cap c = cap::Cap::with_description(cap_urn("cap:in=media:void;out=media:orphan"), "Orphan",
                                            {"orphan"}, "Nobody serves it");
    c.outputs = {cap::CapOutput::create("media:orphan", "out", "")};
    return c;
  }
  static CapManifest manifest() {
    cap::Cap nameless = cap::Cap::with_description(cap_urn("cap:in=media:void;out=media:nameless"),
                                                   "Nameless", {}, "No alias");
    nameless.outputs = {cap::CapOutput::create("media:nameless", "out", "")};
    return CapManifest::create(
        "tool", "1.0.0", CartridgeChannel::Nightly, std::nullopt, "d",
        {CapGroup{"g",
                  {cap::identity_cap(), flag_only_cap(), nameless, orphan_cap(),
                   positional_cap("single", 0), positional_cap("pair", 1)},
                  {}}});
  }
  // The orphan cap's URN is left out of the registrations on purpose, since one test needs a cap
  // that is in the manifest but has no handler.
  static CartridgeRuntime runtime() {
    CartridgeRuntime r = CartridgeRuntime::with_manifest(manifest());
    r.register_op_type<IdentityOp>("cap:in=media:void;out=media:flagged");
    r.register_op_type<IdentityOp>("cap:in=media:first;out=media:single");
    r.register_op_type<IdentityOp>("cap:in=media:first;out=media:pair");
    return r;
  }

  common::Result<CommandOutcome, RuntimeError> run(std::vector<std::string> words) {
    // The runtime expects the whole argument list, program path included, so tests can pass just
    // the words a user would type.
    words.insert(words.begin(), "/bin/tool");
    CliIo io{stdin_.as_cli_stdin(), out_.file(), err_.file()};
    return run_cli_mode(runtime_, words, io);
  }
  // Success becomes the text "<ok>", so a command that unexpectedly works shows up as a plain
  // mismatch instead of an access to a missing error.
  std::string error_of(std::vector<std::string> words) {
    auto r = run(std::move(words));
    return r.ok() ? "<ok>" : r.error().to_string();
  }

  CartridgeRuntime runtime_ = runtime();
  // Standard input is a terminal unless a test replaces it. The read counter lives in this object,
  // so assigning a new one also starts the count again at zero.
  ScriptedStdin stdin_ = testing::terminal_stdin();
  CapturedStream out_;
  CapturedStream err_;
};

TEST_F(CliModeTest, HelpWordsAloneGiveTheGeneralHelpOnStandardError) {
  for (const char* word : {"--help", "-h"}) {
    // A fresh stream per word lets both texts be compared alone, while the shared standard output
    // is checked once at the end.
    CapturedStream err;
    CliIo io{stdin_.as_cli_stdin(), out_.file(), err.file()};
    ASSERT_TRUE(run_cli_mode(runtime_, {"/bin/tool", word}, io).ok()) << word;
    EXPECT_EQ(err.text(), help_text(manifest())) << word;
  }
  EXPECT_EQ(out_.text(), "");
}

TEST_F(CliModeTest, ManifestWordWinsWhateverFollows) {
  for (std::vector<std::string> words :
       {std::vector<std::string>{"manifest"}, {"manifest", "--help"}, {"manifest", "x", "y"}}) {
    ASSERT_TRUE(run(words).ok());
  }
  // The three runs print to the same stream, so the manifest is expected three times, with one
  // newline after each copy.
  std::string one = manifest().to_pretty_json_text() + "\n";
  EXPECT_EQ(out_.text(), one + one + one);
  EXPECT_EQ(err_.text(), "");
}

TEST_F(CliModeTest, AliasWithHelpWordGivesTheCapHelp) {
  ASSERT_TRUE(run({"flagged", "-h"}).ok());
  ASSERT_TRUE(run({"identity", "--help"}).ok());
  EXPECT_EQ(err_.text(), cap_help_text(flag_only_cap()) + cap_help_text(cap::identity_cap()));
  EXPECT_EQ(out_.text(), "");
}

// A help word anywhere after the alias, and not the value of a flag the cap declares, gives the
// cap's help and runs nothing: piped input stays unread, and words that would be refused or
// lack a handler do not matter.
TEST_F(CliModeTest, HelpWordAmongTheWordsGivesTheCapHelpAndRunsNothing) {
  struct Case {
    std::vector<std::string> words;
    cap::Cap cap;
  };
  // An undeclared flag does not hide a help word here, although it would otherwise take the next
  // word as its value. In "--mode=--help" the help word is the flag's value, so the "-h" after it
  // is what triggers the help. The second word "b" for single, and orphan's lack of a handler,
  // would end the command in an error if help did not come first.
  const Case cases[] = {
      {{"single", "a", "--help"}, positional_cap("single", 0)},
      {{"single", "-h", "a"}, positional_cap("single", 0)},
      {{"single", "a", "b", "-h"}, positional_cap("single", 0)},
      {{"single", "--undeclared", "--help", "a"}, positional_cap("single", 0)},
      {{"single", "--undeclared", "v", "a", "-h"}, positional_cap("single", 0)},
      {{"flagged", "--mode", "x", "--help"}, flag_only_cap()},
      {{"flagged", "--mode=--help", "-h"}, flag_only_cap()},
      {{"identity", "x", "--help"}, cap::identity_cap()},
      {{"orphan", "x", "-h"}, orphan_cap()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Data is made available so that a wrong read would be possible and would be counted.
    stdin_ = testing::piped_stdin("data");
    CapturedStream err;
    CliIo io{stdin_.as_cli_stdin(), out_.file(), err.file()};
    std::vector<std::string> args = c.words;
    args.insert(args.begin(), "/bin/tool");
    auto r = run_cli_mode(runtime_, args, io);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, CommandOutcome::kSucceeded);
    EXPECT_EQ(err.text(), cap_help_text(c.cap));
    EXPECT_EQ(stdin_.reads, 0);
  }
  EXPECT_EQ(out_.text(), "");
}

// A help word that is a declared flag's value, or comes after "--", is a value like any other.
TEST_F(CliModeTest, HelpWordAsAValueRunsTheCap) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // --mode is declared, so it takes the next word even if that is a help word. In the last case
  // "a" is position 0 and "-h" after "--" is position 1; the op prints both values without a
  // separator, giving "a-h".
  const Case cases[] = {
      {{"flagged", "--mode", "--help"}, "--help"},
      {{"flagged", "--mode", "-h"}, "-h"},
      {{"single", "--", "--help"}, "--help"},
      {{"pair", "a", "--", "-h"}, "a-h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    CapturedStream out;
    CliIo io{stdin_.as_cli_stdin(), out.file(), err_.file()};
    std::vector<std::string> args = c.words;
    args.insert(args.begin(), "/bin/tool");
    auto r = run_cli_mode(runtime_, args, io);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(out.text(), c.out);
  }
  EXPECT_EQ(err_.text(), "");
}

TEST_F(CliModeTest, CommandsThatNameNoCap) {
  // The phrase appears twice because the error's own prefix stands before a message that opens
  // with the same words.
  const std::string unknown = "Unknown subcommand: Unknown subcommand '";
  const std::string tail = "'. Run with --help to see available commands.";
  EXPECT_EQ(error_of({"nosuch"}), unknown + "nosuch" + tail);
  EXPECT_EQ(error_of({"nosuch", "--help"}), unknown + "nosuch" + tail);
  EXPECT_EQ(error_of({"nosuch", "spec", "-h"}), unknown + "nosuch" + tail);
  // --help is help only as the only word.
  EXPECT_EQ(error_of({"--help", "y"}), unknown + "--help" + tail);
  // An empty word is still looked up as a command, and the message shows nothing between its
  // quotes.
  EXPECT_EQ(error_of({""}), unknown + tail);
  // Aliases are matched with their case, so "Identity" does not find the identity cap.
  EXPECT_EQ(error_of({"Identity"}), unknown + "Identity" + tail);
  EXPECT_EQ(out_.text() + err_.text(), "");
}

TEST_F(CliModeTest, AliasAloneNeedsPipedInputAndAStdinSource) {
  const std::string missing =
      "Missing required argument: No input provided (expected CLI arguments or piped stdin)";
  stdin_ = testing::terminal_stdin();
  EXPECT_EQ(error_of({"identity"}), missing);
  // Piped input waits, but the cap has no stdin source: it is not read.
  stdin_ = testing::piped_stdin("data");
  EXPECT_EQ(error_of({"flagged"}), missing);
  EXPECT_EQ(stdin_.reads, 0);
}

TEST_F(CliModeTest, CapWithoutHandlerIsRefusedByItsUrn) {
  // The extra word keeps this case apart from the rule for an alias that stands alone.
  EXPECT_EQ(error_of({"orphan", "x"}),
            "No handler registered for cap: cap:in=media:void;out=media:orphan");
}

TEST_F(CliModeTest, PayloadBuildingErrorsEndTheCommand) {
  // The cap declares no position at all, yet the word is not what gets reported: the required
  // --mode has no value, and that error ends the command.
  EXPECT_EQ(error_of({"flagged", "positional"}),
            "Missing required argument: Required argument 'media:mode' not provided");
}

// A positional word that no argument reads is refused before standard input is read or the op
// runs, so nothing is printed; words are counted as positions are, a flag's value left out.
TEST_F(CliModeTest, WordsPastTheLastPositionAreRefused) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string single =
      "CLI error: Unexpected argument 'b': single takes one spec; "
      "run it once per spec";
  // The limit is the highest declared position plus one: 1 for single and 2 for pair. In "a
  // --undeclared v b" the flag takes "v", so "b" is at position 1 and is refused. With "a b c" the
  // first surplus word is named, not the last. After "--" the word "--undeclared" is itself at
  // position 1, so it is named instead of "v".
  const Case cases[] = {
      {{"single", "a", "b"}, single},
      {{"single", "a", "b", "c"}, single},
      {{"single", "a", "--undeclared", "v", "b"}, single},
      {{"single", "--undeclared", "v", "a", "b"}, single},
      {{"single", "a", "--undeclared=v", "b"}, single},
      {{"pair", "a", "b", "c"},
       "CLI error: Unexpected argument 'c': pair takes 2 positional words"},
      // After "--" every word is positional, and counts.
      {{"single", "--", "a", "b"}, single},
      {{"single", "a", "--", "b"}, single},
      {{"single", "--", "a", "--undeclared", "v"},
       "CLI error: Unexpected argument '--undeclared': single takes one spec; "
       "run it once per spec"},
  };
  for (const Case& c : cases) {
    // Standard input is the first source of the single and pair caps, so the zero read count shows
    // that the words are counted before values are gathered.
    stdin_ = testing::piped_stdin("data");
    EXPECT_EQ(error_of(c.words), c.error) << ::testing::PrintToString(c.words);
    EXPECT_EQ(stdin_.reads, 0) << ::testing::PrintToString(c.words);
  }
  EXPECT_EQ(out_.text() + err_.text(), "");
}

TEST_F(CliModeTest, EmptyArgumentListIsRefused) {
  // Calls the runtime directly because run() puts a program path in front and so cannot pass an
  // empty list.
  CliIo io{stdin_.as_cli_stdin(), out_.file(), err_.file()};
  auto r = run_cli_mode(runtime_, {}, io);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "CLI error: Empty argument list");
}

}  // namespace
}  // namespace trevik::cartridge_runtime
