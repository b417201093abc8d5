// The program as a user runs it: with arguments it is a command-line tool whose commands are
// the caps' aliases. What it prints on standard output and standard error, and its status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cartridge/program/manifest.h"
#include "cartridge/program/op_registrations.h"
#include "support/child_run.h"
#include "trevik/cartridge_repo.h"

namespace cartridge {
namespace {

using test_support::ChildRun;
using test_support::ChildSpec;
using ::testing::HasSubstr;

ChildRun run_program(std::vector<std::string> args, const std::string& input = "") {
  // The hub address is a closed local port: no test reaches beyond this machine.
  ChildRun r = test_support::run_child(
      ChildSpec{VANTOREL_PATH, std::move(args), {"VO_ENDPOINT=http://127.0.0.1:9"}}, input);
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.timed_out);
  return r;
}

// The golden manifest with this build's channel and registry settings in place of the
// development build's.
std::string golden_manifest() {
  std::ifstream file(MANIFEST_GOLDEN_PATH);
  EXPECT_TRUE(file) << "cannot open " << MANIFEST_GOLDEN_PATH;
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  auto replace = [&text](const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("\"channel\": \"nightly\"",
          "\"channel\": " + nlohmann::json(trevik::build_channel().as_str()).dump());
  auto registry = trevik::build_registry_url();
  replace("\"registry_url\": null",
          "\"registry_url\": " + (registry ? nlohmann::json(*registry).dump() : "null"));
  return text;
}

TEST(ProgramCliTest, ManifestPrintsThePrettyManifest) {
  ChildRun r = run_program({"manifest"});
  EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.out, golden_manifest());
  EXPECT_EQ(r.err, "");
}

TEST(ProgramCliTest, HelpListsEveryCapByItsFirstAlias) {
  const trevik::CapManifest manifest = build_manifest();
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    ChildRun r = run_program({word});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Usage: vantorel <command> [options]\n"));
    for (const cap::Cap* c : manifest.all_caps()) {
      EXPECT_THAT(r.err, HasSubstr("    " + c->aliases.front()));
      EXPECT_THAT(r.err, HasSubstr(*c->cap_description + "\n"));
    }
  }
}

TEST(ProgramCliTest, IdentityEchoesPipedInput) {
  const std::string input = std::string("bytes \0 and \xff text\n", 20);
  ChildRun r = run_program({"identity"}, input);
  EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
  EXPECT_EQ(r.out, input);
}

// Each failure ends the run with status 1 and one error line naming the runtime error.
TEST(ProgramCliTest, FailuresExitWithStatusOneAndTheRuntimeError) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"frobnicate"},
       "Unknown subcommand: Unknown subcommand 'frobnicate'. Run with --help to see available "
       "commands."},
  };
  // A model cap whose op the program does not have yet.
  for (const OpRegistration& entry : model_op_registrations()) {
    if (entry.make != nullptr || entry.op_name != "StatusOp") continue;
    cases.push_back({{"model-status", "vo:org/model"},
                     "No handler registered for cap: " + std::string(entry.cap_urn)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ChildRun r = run_program(c.args);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR vantorel: Runtime error: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace cartridge
