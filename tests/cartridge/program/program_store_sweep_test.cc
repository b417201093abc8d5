// What the store removes on its own (a folder whose record names no model, a
// folder whose record cannot be read) is never made by a download, never
// answered as a local model, and never costs a model it holds: through the
// command line, one process per command, as a user or a script runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/child_run.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAnyModelPattern[] = "media:enc=utf-8;model-spec";
constexpr char kQwen[] = "vo:org/Qwen2-7B";

class ProgramStoreSweepTest : public ProgramModelOpsTest {
 protected:
  // Runs one command; list-models reads its repository from standard input.
  ChildRun run(std::vector<std::string> args) {
    const std::string input = args.at(0) == "list-models" ? "vezivirorur" : "";
    return run_command(std::move(args), input);
  }

  ChildRun download(const std::string& spec) {
    return run({"model-download", spec, "--expected-pattern", kAnyModelPattern});
  }

  // The answer of a command that must succeed.
  nlohmann::json answered(std::vector<std::string> args) {
    return success_answer(run(args), args[0]);
  }

  // Downloads the whole Qwen model: weights, configuration, tokenizer.
  void download_full_model() {
    ChildRun full = download(kQwen);
    ASSERT_TRUE(full.status.exited_with(0)) << full.status << "\n" << full.err;
    ASSERT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
  }
};

// A selection that refinement cannot settle as a model (only config.json and
// the tokenizer: no weights, no format) would be removed by the next query. Its
// download is refused before anything is fetched or staged, and the full model
// held in the folder stays Ready with its bytes.
TEST_F(ProgramStoreSweepTest, ASelectionThatNamesNoModelIsRefusedAndTheHeldModelKept) {
  fake_hub::publish(hub_, qwen_repo());
  download_full_model();
  const std::string narrow = std::string(kQwen) + "?include=config.json";
  const size_t fetched = hub_.request_count("/org/Qwen2-7B/resolve/rev1/config.json");

  ChildRun refused = download(narrow);
  EXPECT_TRUE(refused.status.exited_with(1)) << refused.status << "\n" << refused.out;
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr(narrow));
  EXPECT_THAT(refused.err, HasSubstr("could not classify repo format"));
  EXPECT_EQ(hub_.request_count("/org/Qwen2-7B/resolve/rev1/config.json"), fetched)
      << "a file was fetched for the refused selection";
  EXPECT_FALSE(fs::exists(cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"));

  for (int query = 0; query < 2; ++query) {
    SCOPED_TRACE("query " + std::to_string(query));
    nlohmann::json status = answered({"model-status", kQwen});
    EXPECT_EQ(status["state"], "Ready") << status;
    EXPECT_EQ(status["local_available"], true) << status;
    nlohmann::json listed = answered({"list-models"});
    ASSERT_EQ(listed["models"].size(), 1u) << listed;
    EXPECT_EQ(listed["models"][0]["state"], "Ready") << listed;
    nlohmann::json path = answered({"model-path", kQwen});
    EXPECT_EQ(path["path"], qwen_dir().string());
  }
  EXPECT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
  EXPECT_EQ(fake_hub::read_file(qwen_dir() / "tokenizer.json"), "{}");
}

// A folder whose record the store removes on sight: whatever query meets it
// first, no answer claims it local, Ready or with a path once that query has
// removed it; and a folder whose record names no model is never claimed at all.
TEST_F(ProgramStoreSweepTest, AFolderTheStoreRemovesIsNeverAnsweredAsLocal) {
  fake_hub::publish(hub_, qwen_repo());
  struct Case {
    const char* what;
    void (*damage)(const fs::path& sidecar);
    bool ever_answered;  // a query that leaves it in place may still point at it
  };
  const Case cases[] = {
      {"its record names a refinement that failed",
       [](const fs::path& sidecar) {
         nlohmann::json doc = nlohmann::json::parse(fake_hub::read_file(sidecar), nullptr,
                                                    /*allow_exceptions=*/false);
         ASSERT_TRUE(doc.is_object() && doc["refined"].is_object()) << doc;
         doc["refined"]["status"] = "failed";
         doc["refined"]["status_reason"] = "could not classify repo format from the file list";
         fake_hub::write_file(sidecar, doc.dump(2));
       },
       false},
      {"its record cannot be read",
       [](const fs::path& sidecar) { fake_hub::write_file(sidecar, "{\"refined\": "); }, true},
  };
  // Each query in turn is the first to meet the damaged folder.
  const std::vector<std::vector<std::string>> queries = {
      {"model-path", kQwen}, {"model-available", kQwen}, {"model-status", kQwen}, {"list-models"}};
  for (const Case& c : cases) {
    for (size_t first = 0; first < queries.size(); ++first) {
      SCOPED_TRACE(std::string(c.what) + ", first query " + queries[first][0]);
      fs::remove_all(cache_.path());
      fs::create_directories(cache_.path());
      download_full_model();
      c.damage(sidecar());
      for (size_t i = 0; i < queries.size(); ++i) {
        const std::vector<std::string>& query = queries[(first + i) % queries.size()];
        SCOPED_TRACE(query[0]);
        ChildRun r = run(query);
        // Status and listing answer; path and availability may fail, and an
        // error claims nothing.
        if (query[0] == "model-status" || query[0] == "list-models") {
          EXPECT_TRUE(r.status.exited_with(0)) << r.err;
        }
        if (!r.status.exited_with(0)) continue;
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.out;
        nlohmann::json row = query[0] == "list-models" ? doc["models"] : doc;
        if (row.is_array()) row = row.empty() ? nlohmann::json::object() : row[0];
        const bool claimed = row.value("local_available", false) == true ||
                             row.value("state", "") == "Ready" || row.contains("path") ||
                             (row.contains("local_path") && !row["local_path"].is_null());
        if (!claimed) continue;
        EXPECT_TRUE(c.ever_answered) << "a folder that holds no model was claimed: " << r.out;
        EXPECT_TRUE(fs::is_regular_file(qwen_dir() / "model.safetensors"))
            << "claimed a folder the query itself removed: " << r.out;
      }
      EXPECT_FALSE(fs::exists(qwen_dir())) << "the index build kept a folder that holds no model";
    }
  }
}

// A status row that cannot be read at all (a directory stands at its place)
// costs no model: status and listing keep the published folder, path still
// answers it, and once the obstacle is gone the model is Ready again.
TEST_F(ProgramStoreSweepTest, AnUnreadableRowCostsNoModel) {
  fake_hub::publish(hub_, qwen_repo());
  download_full_model();
  const fs::path row = only_row_file();
  ASSERT_FALSE(row.empty());
  fs::remove(row);
  fake_hub::write_file(row / "obstacle", "not a row");

  for (int query = 0; query < 2; ++query) {
    SCOPED_TRACE("query " + std::to_string(query));
    ChildRun status = run({"model-status", kQwen});
    EXPECT_THAT(status.err, Not(HasSubstr("Purging"))) << status.err;
    (void)run({"list-models"});
    EXPECT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
    EXPECT_TRUE(fs::exists(sidecar()));
    nlohmann::json path = answered({"model-path", kQwen});
    EXPECT_EQ(path["path"], qwen_dir().string());
  }
  fs::remove_all(row);
  nlohmann::json status = answered({"model-status", kQwen});
  EXPECT_EQ(status["state"], "Ready") << status;
  EXPECT_EQ(status["local_available"], true) << status;
}

// A command stopped between writing a status row's temporary file and renaming
// it over the row (Ctrl-C, kill -9) leaves that file beside the row, as it may
// leave one of a cancel marker. The next listing removes both once their writer
// is gone and they have stood a while, here an hour, and answers the model as
// before; a file that a running process may still rename stays.
TEST_F(ProgramStoreSweepTest, TheNextListingRemovesTheTemporaryStatusFilesOfAGoneCommand) {
  fake_hub::publish(hub_, qwen_repo());
  // The download runs as a process of its own: the leftovers name its id.
  test_support::RunningChild downloader = test_support::RunningChild::start(test_support::ChildSpec{
      VANTOREL_PATH,
      {"model-download", kQwen, "--expected-pattern", kAnyModelPattern},
      {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
  const pid_t writer = downloader.pid();
  ASSERT_GT(writer, 0);
  ChildRun downloaded = downloader.finish(std::chrono::seconds(120));
  ASSERT_TRUE(downloaded.status.exited_with(0)) << downloaded.status << "\n" << downloaded.err;
  ASSERT_NE(::kill(writer, 0), 0) << "the download's process id names a process again";

  const fs::path row_file = only_row_file();
  ASSERT_FALSE(row_file.empty());
  // What a download writes through the temporary file: its row, Downloading.
  nlohmann::json row = nlohmann::json::parse(fake_hub::read_file(row_file));
  row["state"] = "Downloading";
  row["process_id"] = writer;
  const auto an_hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  const std::string nanos = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(an_hour_ago.time_since_epoch()).count());
  const auto temp_beside = [&](const fs::path& target, pid_t pid, int counter) {
    return target.parent_path() / (target.filename().string() + "." + std::to_string(pid) + "." +
                                   nanos + "." + std::to_string(counter) + ".tmp");
  };
  const fs::path marker =
      cache_.path() / ".quorvex-download-cancel" / (row_file.stem().string() + ".cancel");
  const fs::path row_left = temp_beside(row_file, writer, 0);
  const fs::path marker_left = temp_beside(marker, writer, 1);
  const fs::path running_writers = temp_beside(row_file, ::getpid(), 2);
  fake_hub::write_file(row_left, row.dump(2));
  fake_hub::write_file(marker_left, "download cancelled by user");
  fake_hub::write_file(running_writers, row.dump(2));
  for (const fs::path& p : {row_left, marker_left, running_writers}) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  nlohmann::json listed = answered({"list-models"});
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  EXPECT_EQ(listed["models"][0]["state"], "Ready") << listed;
  EXPECT_FALSE(fs::exists(row_left)) << row_left;
  EXPECT_FALSE(fs::exists(marker_left)) << marker_left;
  EXPECT_TRUE(fs::exists(running_writers)) << running_writers;
  EXPECT_FALSE(fs::exists(marker)) << "a leftover was taken for a cancel marker";
  nlohmann::json status = answered({"model-status", kQwen});
  EXPECT_EQ(status["state"], "Ready") << status;
  EXPECT_EQ(fake_hub::read_file(qwen_dir() / "model.safetensors"), "weights");
}

}  // namespace
}  // namespace cartridge
