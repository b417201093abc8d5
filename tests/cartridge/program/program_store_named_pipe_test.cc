// No file of the store holds a command: a named pipe in the place of a
// status row or of a model's sidecar is a record that cannot be read, one in
// the place of a staged file holds no byte of it, and every command that meets
// it finishes, through the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.h"
#include "program_store_fixture.h"
#include "support/child_run.h"
#include "support/named_pipe.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;

constexpr char kPipedModel[] = "vo:org/Qwen2-7B";
// Far beyond what a command takes on a loaded machine, far below the run's
// own limit: a command that waits on a pipe fails the test by name.
constexpr std::chrono::seconds kPipedCommandLimit{30};

// Runs one command of the program over `hub` and the cache at `cache`, which
// must end within kPipedCommandLimit; list-models reads its repository from
// standard input.
ChildRun run_within_limit(const test_support::HttpTestServer& hub, const fs::path& cache,
                          const std::vector<std::string>& args) {
  const std::string input = args.at(0) == "list-models" ? "vezivirorur" : "";
  ChildRun r = test_support::run_child(
      test_support::ChildSpec{
          VANTOREL_PATH,
          args,
          {"VO_ENDPOINT=" + hub.base_url(), "VANTOREL_CACHE_DIR=" + cache.string()}},
      input, kPipedCommandLimit);
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.timed_out) << args[0] << " waited on the named pipe; stderr:\n" << r.err;
  return r;
}

class ProgramStoreNamedPipeTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override { fake_hub::publish(hub_, qwen_repo()); }

  ChildRun run(const std::vector<std::string>& args) {
    return run_within_limit(hub_, cache_.path(), args);
  }

  // The answer of a command that must succeed.
  nlohmann::json answered(const std::vector<std::string>& args) {
    return success_answer(run(args), args[0]);
  }

  // A fresh cache holding the whole Qwen model, published.
  void download_full_model() {
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    nlohmann::json done = answered(
        {"model-download", kPipedModel, "--expected-pattern", "media:enc=utf-8;model-spec"});
    ASSERT_EQ(done["success"], true) << done;
  }

  // Replaces the file at `path` by a named pipe that no process writes.
  static void put_pipe_at(const fs::path& path) {
    fs::remove(path);
    ASSERT_TRUE(test_support::make_named_pipe(path)) << path;
  }
};

// A pipe for the status row of a published model: status and listing answer,
// and the model stays where it is, with its path.
TEST_F(ProgramStoreNamedPipeTest, APipeForAStatusRowHoldsNoCommand) {
  for (const char* first : {"model-status", "list-models"}) {
    SCOPED_TRACE(std::string("first command ") + first);
    download_full_model();
    const fs::path row = only_row_file();
    ASSERT_FALSE(row.empty());
    put_pipe_at(row);

    nlohmann::json doc = first == std::string("list-models")
                             ? answered({"list-models"})
                             : answered({"model-status", kPipedModel});
    nlohmann::json status = answered({"model-status", kPipedModel});
    EXPECT_EQ(status["state"], "Ready") << status << "\nfirst: " << doc;
    EXPECT_EQ(status["local_available"], true) << status;
    nlohmann::json listed = answered({"list-models"});
    ASSERT_EQ(listed["models"].size(), 1u) << listed;
    EXPECT_EQ(listed["models"][0]["state"], "Ready") << listed;
    nlohmann::json path = answered({"model-path", kPipedModel});
    EXPECT_EQ(path["path"], qwen_dir().string());
    EXPECT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
    // A command that waited has said so; the next rounds would only wait again.
    if (HasFailure()) return;
  }
}

// A pipe for a model's sidecar: the folder is one whose record cannot be read,
// which the index build removes. Whichever command meets it first finishes;
// none claims the folder once it is gone, and a download brings the model
// back.
TEST_F(ProgramStoreNamedPipeTest, APipeForASidecarHoldsNoCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"model-path", kPipedModel},
      {"model-status", kPipedModel},
      {"list-models"},
      {"model-download", kPipedModel, "--expected-pattern", "media:enc=utf-8;model-spec"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    download_full_model();
    put_pipe_at(sidecar());

    ChildRun r = run(command);
    // Status and listing answer. Path may fail, and a download that meets the
    // pipe first, before any index build removes the folder, fails naming it.
    if (command[0] == "model-status" || command[0] == "list-models") {
      EXPECT_TRUE(r.status.exited_with(0)) << r.status << "\n" << r.err;
    }
    if (command[0] == "model-download" && !r.status.exited_with(0)) {
      EXPECT_THAT(r.err, ::testing::HasSubstr("Failed to read model-spec metadata " +
                                              sidecar().string() + ": not a regular file"));
    }
    if (r.status.exited_with(0)) {
      nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out;
      if (command[0] == "model-download") {
        EXPECT_EQ(doc["success"], true) << doc;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sidecar())));
        EXPECT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
        continue;
      }
      nlohmann::json row = command[0] == "list-models" ? doc["models"] : doc;
      if (row.is_array()) row = row.empty() ? nlohmann::json::object() : row[0];
      const bool claimed = row.value("local_available", false) == true ||
                           row.value("state", "") == "Ready" || row.contains("path");
      if (claimed) {
        EXPECT_TRUE(fs::is_regular_file(qwen_dir() / "model.safetensors"))
            << "claimed a folder the command itself removed: " << r.out;
      }
    }
    // What the command left is answered without waiting too.
    (void)answered({"model-status", kPipedModel});
    nlohmann::json again = answered(
        {"model-download", kPipedModel, "--expected-pattern", "media:enc=utf-8;model-spec"});
    EXPECT_EQ(again["success"], true) << again;
    EXPECT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
    if (HasFailure()) return;
  }
}

// A download killed mid-file leaves its partial weight in the model's stage.
// Whatever is then put in that file's place, the next download of the model
// ends within its limit. A named pipe or a socket there holds no byte of the
// weight: the stage is the download's own, so the entry goes like a damaged
// partial file, and the weight is fetched again whole. A directory there
// cannot go that way: the download fails at once, naming it, and its failure
// clears the stage for the next download.
class ProgramStoreStagedPipeTest : public ProgramStoreTest {};

TEST_F(ProgramStoreStagedPipeTest, AnEntryInPlaceOfAKilledDownloadsPartialWeightHoldsNoDownload) {
  const std::string spec = variant_spec(kQ8File);
  const std::vector<std::string> download = {"model-download", spec, "--expected-pattern",
                                             kStoreAnyModel};
  const fs::path partial = stage_dir() / kQ8File;
  int sock = -1;
  struct Case {
    const char* label;
    std::function<void()> put;
    bool published_at_once;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_TRUE(test_support::make_named_pipe(partial)); }, true},
      {"a socket",
       [&] {
         sock = test_support::bind_unix_socket(partial);
         ASSERT_GE(sock, 0);
       },
       true},
      {"a directory", [&] { fs::create_directories(partial / "inside"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : fs::directory_iterator(cache_.path())) fs::remove_all(entry.path());
    auto killed = program();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(start_held_download(*killed, spec, kQ8File));
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();
    ASSERT_TRUE(fs::is_regular_file(partial));
    ASSERT_LT(fs::file_size(partial), q8_body_.size());
    fs::remove(partial);
    c.put();
    if (HasFatalFailure()) return;

    ChildRun again = run_within_limit(hub_, cache_.path(), download);
    if (sock >= 0) ::close(std::exchange(sock, -1));
    if (!c.published_at_once) {
      EXPECT_FALSE(again.status.exited_with(0)) << again.out;
      EXPECT_THAT(again.err, ::testing::HasSubstr("Failed to remove incomplete local file " +
                                                  partial.string() + ": EISDIR: Is a directory"));
      EXPECT_FALSE(fs::exists(stage_dir()));
      again = run_within_limit(hub_, cache_.path(), download);
    }
    nlohmann::json done = success_answer(again, "model-download");
    EXPECT_EQ(done["success"], true) << done;
    // Compared whole, never printed: a weight is megabytes.
    EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ8File) == q8_body_)
        << "the published weight is not the hub's";
    EXPECT_FALSE(fs::exists(stage_dir()));
    nlohmann::json status =
        success_answer(run_within_limit(hub_, cache_.path(), {"model-status", spec}), "status");
    EXPECT_EQ(status["state"], "Ready") << status;
    // A download that waited has said so; the next rounds would only wait again.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace cartridge
