// A download through the test CAS on a disk that fills while a shard is being
// rebuilt: the cache lies on a small memory file system that only the test and
// the programs it starts can see. The download keeps the files it completed,
// as a plain download does, so that the next one, once room is made, fetches
// only what is missing: the shard it stopped in, whole.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/fill_disk.h"
#include "support/private_tmpfs.h"
#include "support/test_cas_server.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::CasFault;
using test_support::CasRoute;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// vo:org/Qwen2-7B in two safetensors shards, both served through the test CAS.
class ProgramVekSpaceTest : public ProgramVekFixture {
 protected:
  static constexpr uint64_t kMiB = 1024 * 1024;
  // What a download keeps free beyond the bytes it fetches.
  static constexpr uint64_t kMargin = 256 * kMiB;
  static constexpr size_t kChunk = 16 * 1024;
  static constexpr size_t kChunksPerVorb = 3;
  static constexpr char kSpec[] = "vo:org/Qwen2-7B";

  void SetUp() override {
    ProgramVekFixture::SetUp();
    const std::string config = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
    nlohmann::json weight_map = nlohmann::json::object();
    fake_hub::HubModel m = qwen_repo();
    m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = config}};
    for (int i = 1; i <= 2; ++i) {
      const std::vector<uint8_t> data = test_support::cas_test_bytes(300 * 1024 + 77 * i, 40 + i);
      const test_support::CasFile& shard =
          cas_.content().add_file_from_bytes(data, kChunk, kChunksPerVorb);
      shards_.push_back(&shard);
      weight_map["layer." + std::to_string(i)] = shard_name(i);
      m.files->push_back({.name = shard_name(i),
                          .body = std::string(data.begin(), data.end()),
                          .vek_hash = shard.hash.hex()});
    }
    m.files->push_back({.name = "model.safetensors.index.json",
                        .body = nlohmann::json{{"weight_map", weight_map}}.dump()});
    m.files->push_back({.name = "tokenizer.json", .body = "{}"});
    files_ = *m.files;
    fake_hub::publish(hub_, m);
  }

  static std::string shard_name(int i) {
    return "model-0000" + std::to_string(i) + "-of-00002.safetensors";
  }
  fs::path stage_dir() const { return cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"; }
  const fake_hub::HubFile& hub_file(const std::string& name) const {
    for (const fake_hub::HubFile& f : files_) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << name << " is no file of the model";
    return files_.front();
  }

  // The requests to `path` of the hub or the CAS from the `from`th on.
  static size_t asked(const test_support::HttpTestServer& server, const std::string& path,
                      size_t from) {
    const std::vector<test_support::RecordedRequest> requests = server.requests();
    size_t n = 0;
    for (size_t i = from; i < requests.size(); ++i) n += requests[i].path == path ? 1 : 0;
    return n;
  }
  static std::string file_path(const std::string& name) {
    return "/org/Qwen2-7B/resolve/rev1/" + name;
  }
  static std::string reconstruction_path(const test_support::CasFile& file) {
    return "/v2/reconstructions/" + file.hash.hex();
  }

  std::vector<const test_support::CasFile*> shards_;
  std::vector<fake_hub::HubFile> files_;
};

// The second shard's third vorb holds part-way while the disk is filled; its
// rest then finds no room. The failure names the full disk, the stage keeps
// the complete files (the shard cut short goes), and the status row says so;
// once the room is made again, the next download asks neither the hub nor the
// CAS for any complete file, rebuilds the second shard whole and publishes
// every file byte for byte. So it goes also while another program (a backup,
// an indexer) reads the file the transfer was writing, and holds it open
// until the row has been read: the bytes of the shard cut short are given
// back all the same, for the failure to be recorded.
TEST_F(ProgramVekSpaceTest, AFullDiskMidRebuildKeepsTheCompleteFilesForTheNextDownload) {
  const test_support::CasFile& second = *shards_[1];
  ASSERT_GT(second.record.segments.size(), 3u);
  const std::string held_vorb = "/objects/" + second.record.segments[2].vorb_hash.hex();
  uint64_t before_held = 0;
  for (size_t i = 0; i < 2; ++i) before_held += second.record.segments[i].unpacked_segment_bytes;
  // Room for the margin and the model, and little more.
  const uint64_t disk_size = kMargin + 8 * kMiB;
  const fs::path filler = cache_.path() / "filler";
  const fs::path cut = stage_dir() / shard_name(2);
  for (const bool read_meanwhile : {false, true}) {
    SCOPED_TRACE(read_meanwhile ? "another program reading the cut shard until the row is read"
                                : "no other program reading the cut shard");
    // Held until the test lets it go, however long filling the disk takes:
    // the rest of the shard must come once the disk is full, not before.
    cas_.inject(CasRoute::kTermData,
                CasFault::hold(100).only_for([held_vorb](const test_support::RecordedRequest& r) {
                  return r.path == held_vorb;
                }));
    const std::string why_not =
        test_support::on_private_tmpfs(cache_.path(), disk_size, [&](test_support::PrivateTmpfs&) {
          start();
          if (HasFatalFailure()) return;
          auto id = host_->request(
              kDownloadCap, {text_arg(kSpecUrn, kSpec), text_arg(kPatternUrn, kVekAnyModel)});
          ASSERT_TRUE(id.ok()) << id.error();
          const bool held = test_support::eventually([&] {
            host_->wait_until([] { return false; }, std::chrono::milliseconds(5));
            return vek_partial_bytes(stage_dir()) >= before_held;
          });
          ASSERT_TRUE(held) << "the second shard never reached " << before_held
                            << " bytes in the stage:\n"
                            << host_->stderr_text();
          // The other program opens the file while the transfer writes it,
          // and keeps it open until the row has been read.
          int reader = -1;
          struct CloseOnExit {
            int& fd;
            ~CloseOnExit() {
              if (fd >= 0) ::close(std::exchange(fd, -1));
            }
          } close_reader{reader};
          if (read_meanwhile) {
            const std::vector<fs::path> writing = vek_partials_in(stage_dir());
            ASSERT_EQ(writing.size(), 1u) << "the transfer writes no file of its own in the stage";
            reader = ::open(writing.front().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(reader, 0) << writing.front() << ": " << std::strerror(errno);
          }
          // The disk fills outside the stage while the vorb holds; then the
          // rest of the shard comes and finds no room.
          ASSERT_EQ(test_support::fill_disk(filler, disk_size), "");
          cas_.http().release_stalls();
          const test_support::Response answered = host_->collect(*id, std::chrono::seconds(60));
          ASSERT_TRUE(answered.end) << "the download got no answer\n" << host_->stderr_text();
          const nlohmann::json failed = answer(answered);
          EXPECT_EQ(failed["success"], false) << failed;
          const std::string error = failed.value("error", "");
          EXPECT_THAT(error, StartsWith("Repository error: vo-vek failed while downloading "
                                        "org/Qwen2-7B/" +
                                        shard_name(2) + ": "));
          EXPECT_THAT(error, HasSubstr("No space left on device (os error 28)"));
          finish_cleanly();

          // What the stage keeps: the files before the second shard, whole;
          // the second shard, which the next download fetches whole, is gone.
          uint64_t kept = 0;
          for (const char* name : {"config.json", "model-00001-of-00002.safetensors"}) {
            EXPECT_TRUE(fs::exists(stage_dir() / name) &&
                        fake_hub::read_file(stage_dir() / name) == hub_file(name).body)
                << "the complete " << name << " is no longer in the stage";
            kept += hub_file(name).body.size();
          }
          EXPECT_FALSE(fs::exists(fs::symlink_status(cut))) << "the cut shard is still staged";
          EXPECT_THAT(vek_partials_in(stage_dir()), ::testing::IsEmpty())
              << "the bytes the transfer had of the cut shard are still staged";

          std::error_code removed;
          fs::remove(filler, removed);
          ASSERT_FALSE(removed) << removed.message();
          const nlohmann::json row =
              success_answer(run_command({"model-status", kSpec}), "the status after the failure");
          EXPECT_EQ(row["state"], "Failed") << row;
          EXPECT_EQ(row["resume_available"], true) << row;
          EXPECT_EQ(row["error_message"], error) << row;
          EXPECT_EQ(row["downloaded_bytes"], kept) << row;
          uint64_t total = 0;
          for (const fake_hub::HubFile& f : files_) total += f.body.size();
          EXPECT_EQ(row["total_bytes"], total) << row;
          EXPECT_DOUBLE_EQ(row.value("progress", -1.0),
                           static_cast<double>(kept) / static_cast<double>(total))
              << row;
          if (reader >= 0) ::close(std::exchange(reader, -1));

          const size_t hub_before = hub_.requests().size();
          const size_t cas_before = cas_.http().requests().size();
          const test_support::ChildRun resumed =
              run_command({"model-download", kSpec, "--expected-pattern", kVekAnyModel});
          EXPECT_EQ(success_answer(resumed, "the download after the room was made")["success"],
                    true)
              << resumed.err;
          for (const char* name : {"config.json", "model-00001-of-00002.safetensors"}) {
            EXPECT_EQ(asked(hub_, file_path(name), hub_before), 0u)
                << "the complete " << name << " was asked of the hub again";
          }
          EXPECT_EQ(asked(cas_.http(), reconstruction_path(*shards_[0]), cas_before), 0u)
              << "the complete first shard was rebuilt again";
          EXPECT_GE(asked(cas_.http(), reconstruction_path(second), cas_before), 1u);
          for (const fake_hub::HubFile& f : files_) {
            EXPECT_EQ(common::sha256_hex(fake_hub::read_file(qwen_dir() / f.name)),
                      common::sha256_hex(f.body))
                << "the published " << f.name << " differs from the hub's";
          }
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

}  // namespace
}  // namespace cartridge
