// How the program reads the words of a command line: a command that takes its spec as a word
// refuses a second word in its place before anything runs, help asked for anywhere after the
// command runs nothing, "--" ends the flags, and every command line that names one spec reads as
// it always has.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cartridge/program/manifest.h"
#include "program_fixture.h"
#include "support/child_run.h"
#include "trevik/cartridge_runtime/cli_help.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;

// kSpecUrn, the media of every model spec, serves as the expected pattern that any variant fits.
constexpr char kCachedSpec[] = "vo:org/Qwen2-7B";
constexpr char kUncachedSpec[] = "vo:org/Sharded-7B";

// A hub holding two models, and a cache holding the first of them, downloaded through the
// command line.
class ProgramCliWordsTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    fake_hub::publish(hub_, qwen_repo());
    fake_hub::publish(hub_, sharded_repo("org/Sharded-7B"));
    ChildRun r = run_command({"model-download", kCachedSpec, "--expected-pattern", kSpecUrn});
    ASSERT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
  }

  // Every path under the cache, so that a command that wrote, moved or removed anything shows.
  std::set<std::string> cache_paths() const {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(cache_.path())) {
      paths.insert(e.path().string());
    }
    return paths;
  }
};

TEST_F(ProgramCliWordsTest, ASecondWordInPlaceOfTheSpecIsRefusedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string surplus;
  };
  const Case cases[] = {
      {{"model-download", kCachedSpec, kUncachedSpec, "--expected-pattern", kSpecUrn},
       "",
       kUncachedSpec},
      {{"model-download", "--expected-pattern", kSpecUrn, kUncachedSpec, kCachedSpec},
       "",
       kCachedSpec},
      {{"model-path", kCachedSpec, "vo:org/Other"}, "", "vo:org/Other"},
      {{"model-status", kCachedSpec, "now"}, "", "now"},
      {{"model-delete", kCachedSpec, kUncachedSpec}, "", kUncachedSpec},
      // The value of a flag the command does not declare is no spec; the word after it is.
      {{"model-delete", kCachedSpec, "--vo-token", "secret", kUncachedSpec}, "", kUncachedSpec},
      {{"model-available", kCachedSpec, kUncachedSpec}, "", kUncachedSpec},
      {{"refine-model-spec", kCachedSpec, kUncachedSpec}, "", kUncachedSpec},
      {{"model-refine-spec", kCachedSpec, "--vo-token", "secret", kUncachedSpec},
       "",
       kUncachedSpec},
      // A spec piped on standard input does not make room for two words.
      {{"model-path", kCachedSpec, kUncachedSpec}, kCachedSpec, kUncachedSpec},
      // After "--" every word is a spec, whatever it looks like.
      {{"model-path", "--", kCachedSpec, kUncachedSpec}, "", kUncachedSpec},
      {{"model-path", kCachedSpec, "--", kUncachedSpec}, "", kUncachedSpec},
      {{"model-delete", "--", kCachedSpec, "--help"}, "", "--help"},
      {{"model-delete", "--", kCachedSpec, "--vo-token", "secret"}, "", "--vo-token"},
  };
  const std::set<std::string> cache_before = cache_paths();
  const size_t hub_requests_before = hub_.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildRun r = run_command(c.args, c.input);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR vantorel: Runtime error: CLI error: Unexpected argument '" + c.surplus +
                         "': " + c.args.front() + " takes one spec; run it once per spec\n");
    EXPECT_EQ(hub_.requests().size(), hub_requests_before) << "the hub was asked";
    EXPECT_EQ(cache_paths(), cache_before) << "the cache changed";
  }
}

// "--help" or "-h" after a command, anywhere but as the value of a flag the command declares,
// prints the command's help on standard error and does nothing else: the hub is not asked, the
// cache is left as it was, piped input is not taken for a spec.
TEST_F(ProgramCliWordsTest, HelpAnywhereAfterTheCommandPrintsItsHelpAndRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {{"model-delete", kCachedSpec, "--help"}, ""},
      {{"model-delete", kCachedSpec, "-h"}, ""},
      {{"model-delete", "--help"}, kCachedSpec},
      {{"model-download", kUncachedSpec, "--expected-pattern", kSpecUrn, "--help"}, ""},
      {{"model-download", "-h", kUncachedSpec, "--expected-pattern", kSpecUrn}, ""},
      {{"model-download", kUncachedSpec, "--vo-token", "secret", "--expected-pattern", kSpecUrn,
        "-h"},
       ""},
      {{"model-path", "--help", kCachedSpec}, ""},
      {{"model-status", kCachedSpec, "-h"}, ""},
      {{"model-available", kCachedSpec, "--help"}, ""},
      {{"model-contents", kCachedSpec, "--help"}, ""},
      {{"refine-model-spec", kCachedSpec, "-h"}, ""},
      {{"resolve-model-filters", kCachedSpec, "--help"}, ""},
      // A flag the command does not have takes no help word for its value.
      {{"model-delete", kCachedSpec, "--vo-token", "--help"}, ""},
      // Help comes before the check of the words.
      {{"model-delete", kCachedSpec, kUncachedSpec, "--help"}, ""},
  };
  const trevik::CapManifest manifest = build_manifest();
  const std::set<std::string> cache_before = cache_paths();
  const size_t hub_requests_before = hub_.requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const cap::Cap* cap = trevik::cartridge_runtime::find_cap_by_alias(manifest, c.args.front());
    ASSERT_NE(cap, nullptr);
    ChildRun r = run_command(c.args, c.input);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, trevik::cartridge_runtime::cap_help_text(*cap));
    EXPECT_EQ(hub_.requests().size(), hub_requests_before) << "the hub was asked";
    EXPECT_EQ(cache_paths(), cache_before) << "the cache changed";
  }
  EXPECT_TRUE(fs::is_regular_file(qwen_dir() / "model.safetensors"));
}

// One spec, as a word, a piped value or beside flags, declared or not, reads as before; so do
// the words after a command that reads no word at all.
TEST_F(ProgramCliWordsTest, CommandLinesNamingOneSpecAnswerAsBefore) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    const char* pointer;  // where the answer names the model
    std::string spec;
  };
  const Case cases[] = {
      {{"model-path", kCachedSpec}, "", "/model_spec", kCachedSpec},
      {{"model-status", kCachedSpec, "--vo-token", "secret"}, "", "/model_spec", kCachedSpec},
      {{"model-path", kCachedSpec, "--vo-token", "secret"}, "", "/model_spec", kCachedSpec},
      {{"model-path", "--vo-token", "secret", kCachedSpec}, "", "/model_spec", kCachedSpec},
      {{"model-path"}, kCachedSpec, "/model_spec", kCachedSpec},
      // Standard input comes before the word.
      {{"model-path", "vo:org/Other"}, kCachedSpec, "/model_spec", kCachedSpec},
      {{"list-models", "other"}, "", "/models/0/model_spec", kCachedSpec},
      {{"list-models", "other", "words"}, "", "/models/0/model_spec", kCachedSpec},
      // A help word is the value of a flag the command declares.
      {{"model-status", kCachedSpec, "--vo-token", "--help"}, "", "/model_spec", kCachedSpec},
      // "--" ends the flags; the spec after it is read as any spec word is.
      {{"model-path", "--", kCachedSpec}, "", "/model_spec", kCachedSpec},
      {{"model-status", "--vo-token", "secret", "--", kCachedSpec}, "", "/model_spec", kCachedSpec},
      {{"model-path", "--", "vo:org/Other"}, kCachedSpec, "/model_spec", kCachedSpec},
      {{"model-download", "--expected-pattern=" + std::string(kSpecUrn), kUncachedSpec},
       "",
       "/model_spec",
       kUncachedSpec},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    SCOPED_TRACE(what);
    const nlohmann::json answer = success_answer(run_command(c.args, c.input), what);
    const nlohmann::json::json_pointer pointer(c.pointer);
    ASSERT_TRUE(answer.contains(pointer)) << answer;
    EXPECT_EQ(answer[pointer], c.spec) << answer;
  }
  EXPECT_TRUE(fs::is_directory(qwen_dir()));
  EXPECT_TRUE(fs::is_directory(cache_.path() / "vo_org_Sharded-7B"));
}

}  // namespace
}  // namespace cartridge
