// The program as a user runs it: with arguments it is a command-line tool whose commands are
// the caps' aliases. What it prints on standard output and standard error, and its status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cartridge/program/manifest.h"
#include "cartridge/program/op_registrations.h"
#include "program_fixture.h"
#include "support/child_run.h"
#include "support/temp_dir.h"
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

// An empty VANTOREL_CACHE_DIR counts as unset: the model cache is the default
// one under the home folder, and nothing lands in the working directory, from
// a download or a listing.
TEST(ProgramCliTest, EmptyCacheDirVariableLeavesTheWorkingDirectoryAlone) {
  test_support::HttpTestServer hub;
  fake_hub::publish(hub, qwen_repo());
  hub.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
            [](const auto&) { return test_support::Reply::with_status(404); });
  test_support::TempDir work("vantorel-cwd");
  test_support::TempDir home("vantorel-home");
  const auto run = [&](std::vector<std::string> command, const std::string& input) {
    // env(1) starts the program in the working directory of the test's choice.
    std::vector<std::string> args = {"-C", work.path().string(), VANTOREL_PATH};
    args.insert(args.end(), command.begin(), command.end());
    ChildRun r =
        test_support::run_child(ChildSpec{"/usr/bin/env",
                                          std::move(args),
                                          {"VO_ENDPOINT=" + hub.base_url(),
                                           "VANTOREL_CACHE_DIR=", "HOME=" + home.path().string()}},
                                input);
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
    return nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  };
  const std::filesystem::path cache = home.path() / ".cache" / "vantorel";

  const nlohmann::json downloaded =
      run({"model-download", "vo:org/Qwen2-7B", "--expected-pattern", "media:enc=utf-8;model-spec"},
          "");
  ASSERT_TRUE(downloaded.is_object()) << downloaded;
  EXPECT_EQ(downloaded["success"], true) << downloaded;
  EXPECT_EQ(downloaded["path"], (cache / "vo_org_Qwen2-7B").string()) << downloaded;
  const nlohmann::json listed = run({"list-models"}, "vezivirorur");
  ASSERT_TRUE(listed.is_object()) << listed;
  EXPECT_EQ(listed["models"].size(), 1u) << listed;

  std::vector<std::string> created;
  for (const auto& e : std::filesystem::directory_iterator(work.path())) {
    created.push_back(e.path().filename());
  }
  EXPECT_THAT(created, ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(cache / ".quorvex-download-status"));
}

}  // namespace
}  // namespace cartridge
