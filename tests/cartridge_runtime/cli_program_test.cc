// The test cartridge run as a program from the command line: what it prints on
// standard output and standard error, and its exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_util.h"
#include "support/child_run.h"

namespace trevik::cartridge_runtime {
namespace {

using test_support::ChildRun;
using test_support::ChildSpec;

// How the program's standard input is given.
enum class Stdin { kEmptyPipe, kPiped, kTerminal };

ChildRun run_cartridge(std::vector<std::string> args, Stdin kind = Stdin::kEmptyPipe,
                       const std::string& input = "") {
  ChildSpec spec{VANTOREL_TEST_CARTRIDGE, std::move(args), {}, kind == Stdin::kTerminal};
  ChildRun r = test_support::run_child(spec, input);
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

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
  ChildRun r = run_cartridge({"manifest", "--help"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.err, "");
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
  auto parsed = nlohmann::ordered_json::parse(r.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed.dump(2) + "\n", r.out);
}

TEST(CliProgram, FailuresExitWithOneAndPrintNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"nosuch"},
      {"nosuch", "--help"},
      {"--help", "extra"},
      {""},
      {"args", "positional-only"},  // --name is required
  };
  for (const auto& args : commands) {
    ChildRun r = run_cartridge(args);
    EXPECT_EQ(r.status.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(CliProgram, AliasAloneWithTerminalInputHasNoInput) {
  ChildRun r = run_cartridge({"echo"}, Stdin::kTerminal);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace trevik::cartridge_runtime
