// A download that adds files to the folder of the variant the cache holds
// (the plain spec of a sharded model, after a spec that selected one shard),
// stopped part-way and taken up again, in one user's cache, through the
// command line and a host. Until a download of its spec resumes it, its
// stage keeps every byte, whatever runs meanwhile: the held spec's download
// answered from the cache, a status, a listing. Its spec's status and the
// listing say it can be resumed, with the bytes the stage keeps; the resume
// asks the hub only for what the stage lacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_store_resume_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/test_host.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class ProgramStoreAdditionTest : public ProgramStoreRoadTest {
 protected:
  void SetUp() override {
    ProgramStoreResumeTest::SetUp();
    publish_sharded(shard_one_, shard_two_);
  }

  fs::path folder() const { return cache_.path() / "vo_org_Sharded-7B"; }
  fs::path stage() const { return cache_.path() / ".quorvex-staging" / "vo_org_Sharded-7B"; }

  static ino_t inode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
  }

  // The bytes of the stage's files, its record aside: what a resume keeps.
  uint64_t stage_bytes() const {
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(stage())) {
      if (!e.is_regular_file()) continue;
      if (e.path().filename().string().starts_with(".quorvex-model-spec.json")) continue;
      bytes += e.file_size();
    }
    return bytes;
  }

  // A download of the plain spec, held by the hub halfway through the second
  // shard once its row counted bytes, stopped with SIGINT (Ctrl-C): a
  // command-line download, or a host's.
  void interrupt_plain_download(Road road) {
    stall_downloads_->store(true);
    const auto held = [&] {
      std::error_code ec;
      return fs::file_size(stage() / kSecondShard, ec) > 0 && !ec &&
             any_stored_row([](nlohmann::json row) {
               return row["downloaded_bytes"].is_number() &&
                      row["downloaded_bytes"].get<uint64_t>() > 0;
             });
    };
    if (road == Road::kCommandLine) {
      test_support::RunningChild child = test_support::RunningChild::start(test_support::ChildSpec{
          VANTOREL_PATH,
          {"model-download", kShardedSpec, "--expected-pattern", kStoreAnyModel},
          {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
      const bool staged = child.run_until([&](const test_support::ChildRun&) { return held(); },
                                          std::chrono::seconds(90));
      ASSERT_TRUE(staged) << "the download never held part of the shard:\n" << child.so_far().err;
      ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
      const test_support::ChildRun stopped = child.finish(std::chrono::seconds(90));
      EXPECT_FALSE(stopped.timed_out) << "the download did not stop:\n" << stopped.err;
    } else {
      auto stopped = program();
      ASSERT_TRUE(stopped);
      ASSERT_TRUE(stopped->request(kStoreDownloadCap, download_args(kShardedSpec)).ok());
      const bool staged = test_support::eventually([&] {
        stopped->wait_until([] { return false; }, std::chrono::milliseconds(5));
        return held();
      });
      ASSERT_TRUE(staged) << "the download never held part of the shard:\n"
                          << stopped->stderr_text();
      ASSERT_EQ(::kill(stopped->pid(), SIGINT), 0);
      ASSERT_TRUE(stopped->wait_exit()) << "the download did not stop:\n" << stopped->stderr_text();
    }
    stall_downloads_->store(false);
    hub_.release_stalls();
  }

  // The row of the plain spec says the folder holds the variant, and that
  // the stopped download waits: resumable, with the stage's bytes of the
  // plain spec's total (and, where the answer gives it, progress short of 1).
  void expect_waiting(nlohmann::json row, uint64_t kept, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(row["model_spec"], kShardedSpec) << row;
    EXPECT_EQ(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_available"], true) << row;
    EXPECT_EQ(row["resume_available"], true) << row;
    EXPECT_EQ(row["downloaded_bytes"], kept) << row;
    EXPECT_EQ(row["total_bytes"], plain_total_) << row;
    if (row.contains("progress")) {
      ASSERT_TRUE(row["progress"].is_number()) << row;
      EXPECT_LT(row["progress"].get<double>(), 1.0) << row;
    }
  }

  void stop_and_resume(Road road) {
    const std::string held_spec = std::string(kShardedSpec) + "?include=" + kFirstShard;
    ask_program(road, {"model-download", held_spec});
    ASSERT_TRUE(fake_hub::read_file(folder() / kFirstShard) == shard_one_);
    ASSERT_FALSE(fs::exists(folder() / kSecondShard));

    interrupt_plain_download(road);
    if (HasFatalFailure()) return;
    const uint64_t kept = stage_bytes();
    const std::string partial = fake_hub::read_file(stage() / kSecondShard);
    ASSERT_FALSE(partial.empty());
    ASSERT_LT(partial.size(), shard_two_.size());
    expect_waiting(ask_program(road, {"model-status", kShardedSpec}), kept, "once stopped");

    // A script that makes sure its model is there downloads the held spec
    // again: the cache answers it, and the stopped download still waits.
    const size_t before_cached = hub_.requests().size();
    const nlohmann::json cached = ask_program(road, {"model-download", held_spec});
    EXPECT_EQ(cached["success"], true) << cached;
    EXPECT_TRUE(sharded_ranges_asked(kFirstShard, before_cached).empty());
    EXPECT_TRUE(sharded_ranges_asked(kSecondShard, before_cached).empty());
    EXPECT_EQ(stage_bytes(), kept) << "the cached answer changed the stage";
    expect_waiting(ask_program(road, {"model-status", kShardedSpec}), kept,
                   "after the cached answer");
    const nlohmann::json held = ask_program(road, {"model-status", held_spec});
    EXPECT_EQ(held["state"], "Ready") << held;
    EXPECT_EQ(held["local_available"], true) << held;
    const nlohmann::json listed = ask_program(road, {"list-models"});
    ASSERT_TRUE(listed["models"].is_array()) << listed;
    ASSERT_EQ(listed["models"].size(), 1u) << listed;
    expect_waiting(listed["models"][0], kept, "in the listing");
    EXPECT_EQ(stage_bytes(), kept) << "a query changed the stage";

    const size_t before = hub_.requests().size();
    const ino_t first_shard = inode_of(folder() / kFirstShard);
    const nlohmann::json resumed = ask_program(road, {"model-download", kShardedSpec});
    EXPECT_EQ(resumed["success"], true) << resumed;
    EXPECT_EQ(sharded_ranges_asked(kSecondShard, before),
              std::vector<std::string>{"bytes=" + std::to_string(partial.size()) + "-"});
    EXPECT_EQ(inode_of(folder() / kFirstShard), first_shard)
        << "the shard the folder held was fetched again";
    EXPECT_TRUE(fake_hub::read_file(folder() / kFirstShard) == shard_one_);
    EXPECT_TRUE(fake_hub::read_file(folder() / kSecondShard) == shard_two_)
        << "the resumed shard differs from the hub's";
    EXPECT_FALSE(fs::exists(stage()));
    const nlohmann::json done = ask_program(road, {"model-status", kShardedSpec});
    EXPECT_EQ(done["state"], "Ready") << done;
    EXPECT_EQ(done["resume_available"], false) << done;
    EXPECT_EQ(done["downloaded_bytes"], done["total_bytes"]) << done;
    if (host_) finish_program(*host_);
  }

  const std::string shard_one_ = std::string(6 * 1024 * 1024, '1');
  const std::string shard_two_ = std::string(5 * 1024 * 1024, '2');
  // The files of the plain spec's download: both shards, config.json, the
  // index and tokenizer.json.
  const uint64_t plain_total_ =
      shard_one_.size() + shard_two_.size() + sharded_repo(kShardedRepo).config_json->size() +
      std::string(R"({"weight_map":{}})").size() + std::string("{}").size();
};

TEST_F(ProgramStoreAdditionTest, AStoppedAdditionStaysResumableOnTheCommandLine) {
  stop_and_resume(Road::kCommandLine);
}

TEST_F(ProgramStoreAdditionTest, AStoppedAdditionStaysResumableInAHost) {
  stop_and_resume(Road::kHost);
}

}  // namespace
}  // namespace cartridge
