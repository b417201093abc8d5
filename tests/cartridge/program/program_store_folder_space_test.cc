// Downloads of a model whose files lie in folders of their own, onto a small
// memory file system that runs out of room as they go: out of inodes as the
// download makes a folder on a file's way or creates a file, or out of
// blocks part-way through a file. Wherever the room runs out, the download
// keeps what it fetched: its row says so, and once there is room the next
// download fetches none of the files it had whole and publishes every file
// byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "program_store_resume_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/fill_disk.h"
#include "support/private_tmpfs.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::kMiB;
using ::testing::HasSubstr;

// What a download keeps free beyond the bytes it fetches.
constexpr uint64_t kMargin = 256 * kMiB;

// vo:org/Deep, a qwen2 model whose weights lie in folders of every kind: one
// deep in nested folders, one in a folder whose name holds a blank, one in a
// folder of its own beside a name with dots, and an ONNX export in its folder.
class ProgramStoreFolderSpaceTest : public ProgramStoreResumeTest {
 protected:
  static constexpr char kRepo[] = "org/Deep";
  static constexpr char kSpec[] = "vo:org/Deep?include=*.safetensors,*.onnx";
  // The file a transfer holds part-way in, while the test fills the disk: it
  // comes after most of the others.
  static constexpr char kLarge[] = "sub dir/part one.safetensors";
  static constexpr size_t kLargeSize = 4 * kMiB;
  static constexpr size_t kHeldAt = 1 * kMiB;

  void SetUp() override {
    ProgramStoreResumeTest::SetUp();
    const std::string config = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
    files_ = {
        {"config.json", config},
        {"tokenizer.json", "{}"},
        {"model.safetensors", std::string(3000, 'm')},
        {"onnx/model.onnx", std::string(2000, 'o')},
        {"a/b/c/d/deep.safetensors", std::string(5000, 'd')},
        {"dots/model.v1.2.safetensors", std::string(4000, '.')},
        {kLarge, std::string(kLargeSize, 's')},
    };
    fake_hub::HubModel m;
    m.id = kRepo;
    m.sha = "rev1";
    m.config_json = config;
    m.files = std::vector<fake_hub::HubFile>{};
    for (const auto& [name, body] : files_) m.files->push_back({.name = name, .body = body});
    fake_hub::publish(hub_, m);
    hub_.route("GET", std::string("/") + kRepo + "/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
    for (const auto& [name, body] : files_) {
      hub_.route("GET", file_path(name),
                 [body = body, hold = name == kLarge ? hold_ : nullptr](
                     const test_support::RecordedRequest& req) {
                   test_support::Reply r = test_support::Reply::with_status(200, body);
                   r.serve_ranges = true;
                   if (hold && hold->load() && !req.header("range")) {
                     r.stall_after = kHeldAt;
                     r.hold_until_released = true;
                   }
                   return r;
                 });
    }
  }

  // Where the hub serves a file's bytes, as the hub reads the path the
  // program asks (its escapes undone): a blank stays a blank.
  static std::string file_path(const std::string& name) {
    return std::string("/") + kRepo + "/resolve/rev1/" + name;
  }
  fs::path deep_stage() const { return cache_.path() / ".quorvex-staging" / "vo_org_Deep"; }
  fs::path deep_dir() const { return cache_.path() / "vo_org_Deep"; }

  // The model's files the stage holds whole, byte for byte.
  std::set<std::string> whole_in_stage() const {
    std::set<std::string> whole;
    for (const auto& [name, body] : files_) {
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(deep_stage() / name, ec)) &&
          fake_hub::read_file(deep_stage() / name) == body) {
        whole.insert(name);
      }
    }
    return whole;
  }

  // The model's files a download reported it had fetched whole ("Completed:"
  // on its progress lines), whatever became of its stage after.
  std::set<std::string> reported_whole(const ChildRun& run) const {
    std::set<std::string> whole;
    for (const auto& [name, body] : files_) {
      if (run.err.find("[progress] Completed: " + name + " (") != std::string::npos) {
        whole.insert(name);
      }
    }
    return whole;
  }

  // Empties the cache (the memory file system's root), for the next case.
  void empty_the_cache() const {
    for (const auto& entry : fs::directory_iterator(cache_.path())) fs::remove_all(entry.path());
  }

  ChildRun download() {
    return run_command({"model-download", kSpec, "--expected-pattern", kStoreAnyModel});
  }

  // The download after room was made: it succeeds, asks the hub for none of
  // the files `whole` names, and publishes every file byte for byte.
  void expect_the_resume_fetches_none_of(const std::set<std::string>& whole) {
    const size_t asked_before = hub_.requests().size();
    const ChildRun resumed = download();
    const nlohmann::json done = success_answer(resumed, "the download once there is room");
    ASSERT_EQ(done["success"], true) << done << "\n" << resumed.err;
    for (const std::string& name : whole) {
      EXPECT_EQ(requests_for(file_path(name), asked_before).size(), 0u)
          << "the resume fetched " << name << ", which the stage held whole, again";
    }
    for (const auto& [name, body] : files_) {
      EXPECT_EQ(common::sha256_hex(fake_hub::read_file(deep_dir() / name)),
                common::sha256_hex(body))
          << "the published " << name << " differs from the hub's";
    }
  }

  std::vector<std::pair<std::string, std::string>> files_;
  std::shared_ptr<std::atomic<bool>> hold_ = std::make_shared<std::atomic<bool>>(false);
};

// For every count of free inodes from none to as many as the whole download
// takes, the download either succeeds or fails; where it fails having fetched
// files of the model whole (out of inodes at a folder on a file's way or at a
// file's creation), its stage keeps them, the row says
// "resume_available":true and the next download, once there is room, fetches
// none of them again.
TEST_F(ProgramStoreFolderSpaceTest, OutOfInodesAnywhereTheDownloadKeepsTheFilesItHadWhole) {
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), kMargin + 32 * kMiB, [&](test_support::PrivateTmpfs& disk) {
        // How many inodes a whole download takes.
        const uint64_t before = disk.used_inodes();
        ASSERT_EQ(success_answer(download(), "the download with room")["success"], true);
        const uint64_t takes = disk.used_inodes() - before;
        ASSERT_GT(takes, files_.size());

        // What failed where, over the sweep: texts of the failures seen.
        std::map<std::string, std::vector<uint64_t>> failed_at;
        for (uint64_t free = 0; free <= takes + 1; ++free) {
          SCOPED_TRACE(std::to_string(free) + " inodes free");
          empty_the_cache();
          ASSERT_EQ(disk.limit_free_inodes(free), "");
          const ChildRun run = download();
          const nlohmann::json answer = nlohmann::json::parse(run.out, nullptr, false);
          const std::set<std::string> whole = reported_whole(run);
          // Wherever the room runs out, the program answers.
          EXPECT_TRUE(answer.is_object()) << run.status << "\n" << run.out << run.err;
          if (!(answer.is_object() && answer["success"] == true)) {
            const std::string error =
                answer.is_object() ? answer.value("error", run.err) : run.out + run.err;
            for (const char* step :
                 {"Failed to create destination directory", "Failed to create destination file"}) {
              if (error.find(step) != std::string::npos) failed_at[step].push_back(free);
            }
            if (!whole.empty()) {
              EXPECT_THAT(error, HasSubstr("ENOSPC: No space left on device"));
              const std::set<std::string> staged = whole_in_stage();
              EXPECT_TRUE(std::includes(staged.begin(), staged.end(), whole.begin(), whole.end()))
                  << "the stage holds whole " << ::testing::PrintToString(staged)
                  << " of what the download fetched, " << ::testing::PrintToString(whole) << "\n"
                  << error;
              const nlohmann::json row = status_row(kSpec);
              EXPECT_EQ(row["state"], "Failed") << row;
              EXPECT_EQ(row["resume_available"], true)
                  << row << "\nthe download had fetched " << ::testing::PrintToString(whole) << "\n"
                  << error;
            }
          }
          ASSERT_EQ(disk.limit_free_inodes(10000), "");
          // A download that fetched nothing whole (stopped as it wrote its
          // status row, its lock or its stage record, or at its first file)
          // leaves nothing to resume; one that succeeded, nothing to fetch.
          if (!whole.empty() && !(answer.is_object() && answer["success"] == true)) {
            expect_the_resume_fetches_none_of(whole);
          }
        }
        // The sweep met the room running out at both steps.
        EXPECT_FALSE(failed_at["Failed to create destination directory"].empty());
        EXPECT_FALSE(failed_at["Failed to create destination file"].empty());
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A disk that fills part-way through a file in a folder (another program
// writing beside the cache while the transfer holds): the download keeps the
// files it had whole and the start of the one it was writing, its row says
// so, and once there is room the next download fetches none of the whole
// files, resumes the partial one and publishes every file byte for byte.
TEST_F(ProgramStoreFolderSpaceTest, AFullDiskMidFileInAFolderKeepsTheWholeFilesAndThePartialOne) {
  const uint64_t disk_size = kMargin + 16 * kMiB;
  const fs::path filler = cache_.path() / "filler";
  const std::string why_not =
      test_support::on_private_tmpfs(cache_.path(), disk_size, [&](test_support::PrivateTmpfs&) {
        hold_->store(true);
        ChildRun run;
        std::thread downloading([&] { run = download(); });
        const bool held = test_support::eventually([&] {
          std::error_code ec;
          return fs::file_size(deep_stage() / kLarge, ec) >= kHeldAt && !ec;
        });
        if (held) {
          EXPECT_EQ(test_support::fill_disk(filler, disk_size), "");
        }
        hold_->store(false);
        hub_.release_stalls();
        downloading.join();
        ASSERT_TRUE(held) << kLarge << " never reached " << kHeldAt << " bytes:\n" << run.err;

        EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
        const nlohmann::json answer = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.out;
        EXPECT_EQ(answer["success"], false) << answer;
        EXPECT_THAT(
            answer.value("error", ""),
            HasSubstr("Failed to write direct download chunk to " +
                      (deep_stage() / kLarge).string() + ": ENOSPC: No space left on device"));
        std::set<std::string> whole = whole_in_stage();
        std::set<std::string> before_large;
        for (const auto& [name, body] : files_) {
          if (name != kLarge && name < std::string(kLarge)) before_large.insert(name);
        }
        EXPECT_TRUE(
            std::includes(whole.begin(), whole.end(), before_large.begin(), before_large.end()))
            << "the stage holds whole " << ::testing::PrintToString(whole);
        std::error_code ec;
        const uint64_t kept = fs::file_size(deep_stage() / kLarge, ec);
        ASSERT_FALSE(ec) << "the partial " << kLarge << " is gone: " << ec.message();
        EXPECT_GT(kept, 0u);

        fs::remove(filler, ec);
        ASSERT_FALSE(ec) << ec.message();
        const nlohmann::json row = status_row(kSpec);
        EXPECT_EQ(row["state"], "Failed") << row;
        EXPECT_EQ(row["resume_available"], true) << row;

        const size_t asked_before = hub_.requests().size();
        expect_the_resume_fetches_none_of(whole);
        // The requests for the partial file (their Range headers): the probe
        // that asks how the hub serves it, which reads no byte of the answer,
        // then the transfer of the rest alone.
        std::vector<std::string> ranges;
        for (const test_support::RecordedRequest& r :
             requests_for(file_path(kLarge), asked_before)) {
          ranges.push_back(r.header("range").value_or("(none)"));
        }
        EXPECT_EQ(ranges,
                  (std::vector<std::string>{"(none)", "bytes=" + std::to_string(kept) + "-"}));
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

}  // namespace
}  // namespace cartridge
