// Downloads on a disk with little room, through the command line and a host
// against a test hub: the cache lies on a small memory file system that only
// the test and the programs it starts can see. A download started again needs
// room only for what it still fetches; one refused or stopped for want of
// room keeps what it fetched, as one cut off by the network does, so that the
// next goes on from there once the room is made; and the variant the model's
// folder holds is never touched by any of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "program_store_resume_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/private_tmpfs.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;

using test_support::kMiB;
// What a download keeps free beyond the bytes it fetches.
constexpr uint64_t kMargin = 256 * kMiB;

using ProgramStoreResumeSpaceTest = ProgramStoreResumeTest;

// The resumed download needs room for the bytes it still fetches, not for
// those its partial file already holds: with less free space than the whole
// weight plus the margin, but more than its rest plus the margin, it asks
// for the rest once and publishes the model.
TEST_F(ProgramStoreResumeSpaceTest, AResumedDownloadNeedsRoomOnlyForTheRest) {
  const std::string spec = variant_spec(kQ8File);
  const uint64_t whole = q8_body_.size();
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), 512 * kMiB, [&](test_support::PrivateTmpfs& disk) {
        kill_download_within(spec, kQ8File, 1 * kMiB);
        if (HasFatalFailure()) return;
        std::error_code ec;
        const uint64_t kept = fs::file_size(stage_dir() / kQ8File, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_LT(kept, whole);

        // Free space halfway between what the rest needs and what the
        // whole file would; the gap is half the kept bytes, far more than
        // the few blocks the program writes before it looks.
        const uint64_t for_rest = whole - kept + kMargin;
        const uint64_t room = for_rest + kept / 2;
        ASSERT_EQ(disk.resize(disk.used_bytes() + room), "");
        const uint64_t available = disk.available_bytes();
        ASSERT_GE(available, for_rest + kept / 4);
        ASSERT_LT(available, whole + kMargin);

        const size_t asked_before = hub_.requests().size();
        ChildRun resumed =
            run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
        nlohmann::json done = success_answer(resumed, "the resumed download");
        EXPECT_EQ(done["success"], true) << done << "\n" << resumed.err;
        EXPECT_THAT(resumed.err, HasSubstr("resuming direct download of " + std::string(kQ8File)));
        EXPECT_EQ(ranges_asked(kQ8File, asked_before),
                  std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
        EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ8File) == q8_body_)
            << "the published weight differs from the hub's";
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A download refused for want of room keeps its partial file, and names the
// room the rest needs: with the disk grown by the figure the refusal gives
// (needed less available), the next download asks for the rest once and
// publishes the model. The variant the folder holds stays whole meanwhile.
TEST_F(ProgramStoreResumeSpaceTest, ARefusalForRoomKeepsThePartialFileAndNamesWhatTheRestNeeds) {
  const std::string spec = variant_spec(kQ8File);
  const uint64_t whole = q8_body_.size();
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), 300 * kMiB, [&](test_support::PrivateTmpfs& disk) {
        publish_held_variant();
        if (HasFatalFailure()) return;
        kill_download_within(spec, kQ8File, 1 * kMiB);
        if (HasFatalFailure()) return;
        const std::string partial = fake_hub::read_file(stage_dir() / kQ8File);
        const uint64_t kept = partial.size();
        ASSERT_LT(kept, whole);
        ASSERT_TRUE(holds_start_of(stage_dir() / kQ8File, q8_body_));

        // Less room than the rest of the file and the margin take.
        const uint64_t for_rest = whole - kept + kMargin;
        ASSERT_EQ(disk.resize(disk.used_bytes() + for_rest - kept / 2), "");
        ASSERT_LT(disk.available_bytes(), for_rest);

        const ChildRun refused =
            run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
        EXPECT_TRUE(refused.status.exited_with(1)) << refused.status << "\n" << refused.err;
        const nlohmann::json said = nlohmann::json::parse(refused.out, nullptr, false);
        ASSERT_TRUE(said.is_object() && said["error"].is_string()) << refused.out;
        const std::string refusal = said["error"].get<std::string>();
        const std::regex figures(
            R"(Insufficient disk space at .*: needed ([0-9]+) bytes, only ([0-9]+) bytes available)");
        std::smatch named;
        ASSERT_TRUE(std::regex_match(refusal, named, figures)) << refusal;
        const uint64_t needed = std::stoull(named[1].str());
        const uint64_t available = std::stoull(named[2].str());
        ASSERT_GT(needed, available);

        EXPECT_TRUE(fs::exists(stage_dir() / kQ8File) &&
                    fake_hub::read_file(stage_dir() / kQ8File) == partial)
            << "the refusal did not keep the " << kept << " bytes of the partial file";
        expect_held_variant_whole("after the refusal");
        const nlohmann::json row = status_row(spec);
        EXPECT_EQ(row["state"], "Failed") << row;
        EXPECT_EQ(row["resume_available"], true) << row;
        EXPECT_EQ(row["error_message"], refusal) << row;
        EXPECT_EQ(row["downloaded_bytes"], kept) << row;

        const uint64_t size = disk.used_bytes() + disk.available_bytes();
        ASSERT_EQ(disk.resize(size + (needed - available)), "");
        const uint64_t room = disk.available_bytes();

        const size_t asked_before = hub_.requests().size();
        const ChildRun resumed =
            run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
        const nlohmann::json done = success_answer(resumed, "the download after the disk grew");
        EXPECT_EQ(done["success"], true)
            << done << "\n(" << room << " bytes free once grown; the refusal asked for " << needed
            << ")\n"
            << resumed.err;
        EXPECT_EQ(ranges_asked(kQ8File, asked_before),
                  std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
        EXPECT_EQ(common::sha256_hex(fake_hub::read_file(model_dir() / kQ8File)),
                  common::sha256_hex(q8_body_))
            << "the published weight differs from the hub's";
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A disk that fills early in the download's only file: before its first byte
// is written (no room then for the failed row either, which the next command
// settles as a download whose process is gone), and a megabyte into it (the
// download gives back room for its failed row); the download run from the
// command line, and in a host, whose own next status answers. Either way the
// row tells the total the download knew and the progress its kept bytes make
// of it, and one cause reads one way: retryable, resumable. Once there is
// room, the next download publishes the model.
TEST_F(ProgramStoreResumeSpaceTest, AFullDiskEarlyInTheFirstFileLeavesARowThatKnowsItsTotal) {
  const std::string spec = variant_spec(kQ8File);
  const uint64_t whole = q8_body_.size();
  const uint64_t disk_size = kMargin + 32 * kMiB;
  const fs::path filler = cache_.path() / "filler";
  // Holds until the stage's partial file holds `held_at` bytes, fills the
  // disk, lets the transfer go on.
  const auto fill_when_held = [&](size_t held_at, const std::function<void()>& pump) {
    const bool held = test_support::eventually([&] {
      pump();
      std::error_code ec;
      const uintmax_t size = fs::file_size(stage_dir() / kQ8File, ec);
      return !ec && size >= held_at;
    });
    if (held) {
      EXPECT_EQ(test_support::fill_disk(filler, disk_size), "");
    }
    stall_downloads_->store(false);
    hub_.release_stalls();
    return held;
  };
  const std::string why_not =
      test_support::on_private_tmpfs(cache_.path(), disk_size, [&](test_support::PrivateTmpfs&) {
        for (const size_t held_at : {size_t{0}, size_t{1 * kMiB}}) {
          for (const bool in_host : {false, true}) {
            SCOPED_TRACE(std::string(in_host ? "in a host" : "from the command line") +
                         ", the disk filling " + std::to_string(held_at) + " bytes into the file");
            for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
            hub_.route("GET", weights_path(kQ8File),
                       [this, held_at](const test_support::RecordedRequest& req) {
                         test_support::Reply r = test_support::Reply::with_status(200, q8_body_);
                         r.serve_ranges = true;
                         if (!req.header("range") && stall_downloads_->load()) {
                           r.stall_after = held_at;
                           r.hold_until_released = true;
                         }
                         return r;
                       });
            stall_downloads_->store(true);
            nlohmann::json row;
            std::string failure;
            if (in_host) {
              auto host = program();
              ASSERT_TRUE(host);
              auto id = host->request(kStoreDownloadCap, download_args(spec));
              ASSERT_TRUE(id.ok());
              const bool held = fill_when_held(held_at, [&] {
                host->wait_until([] { return false; }, std::chrono::milliseconds(5));
              });
              ASSERT_TRUE(held) << kQ8File << " never reached " << held_at << " bytes:\n"
                                << host->stderr_text();
              const nlohmann::json said = answer(collect_all({{host.get(), *id}})[0]);
              EXPECT_EQ(said["success"], false) << said;
              failure = said.value("error", "");
              std::error_code ec;
              fs::remove(filler, ec);
              ASSERT_FALSE(ec) << ec.message();
              row = answer(ask(*host, kStoreStatusCap, {spec_arg(spec)}));
              finish_program(*host);
            } else {
              ChildRun run;
              std::thread downloading([&] {
                run = run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
              });
              const bool held = fill_when_held(held_at, [] {});
              downloading.join();
              ASSERT_TRUE(held) << kQ8File << " never reached " << held_at << " bytes:\n"
                                << run.err;
              EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
              const nlohmann::json said = nlohmann::json::parse(run.out, nullptr, false);
              ASSERT_TRUE(said.is_object()) << run.out << "\n" << run.err;
              failure = said.value("error", "");
              std::error_code ec;
              fs::remove(filler, ec);
              ASSERT_FALSE(ec) << ec.message();
              row = status_row(spec);
            }
            EXPECT_THAT(failure, HasSubstr("ENOSPC: No space left on device"));
            EXPECT_EQ(row["state"], "Failed") << row;
            EXPECT_EQ(row["resume_available"], true) << row;
            EXPECT_EQ(row["retryable_error"], true) << row;
            EXPECT_EQ(row["total_bytes"], whole) << row;
            ASSERT_TRUE(row["downloaded_bytes"].is_number() && row["progress"].is_number()) << row;
            const uint64_t kept = row["downloaded_bytes"].get<uint64_t>();
            std::error_code ec;
            EXPECT_EQ(kept, fs::file_size(stage_dir() / kQ8File, ec)) << row;
            EXPECT_DOUBLE_EQ(row["progress"].get<double>(),
                             static_cast<double>(kept) / static_cast<double>(whole))
                << row;

            const ChildRun resumed =
                run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
            EXPECT_EQ(success_answer(resumed, "the download once there is room")["success"], true)
                << resumed.err;
            EXPECT_EQ(common::sha256_hex(fake_hub::read_file(model_dir() / kQ8File)),
                      common::sha256_hex(q8_body_))
                << "the published weight differs from the hub's";
          }
        }
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// For every count of free inodes from none to as many as the whole download
// takes, a download that runs out of them once its row is written (as it
// takes its lock, makes its stage or its record, or makes its file) leaves a
// row that tells the total the download knew, with no byte of it fetched,
// retryable; one that runs out before it writes its row leaves none.
TEST_F(ProgramStoreResumeSpaceTest, OutOfInodesAnywhereTheRowKnowsItsTotal) {
  const std::string spec = variant_spec(kQ8File);
  const uint64_t whole = q8_body_.size();
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), kMargin + 32 * kMiB, [&](test_support::PrivateTmpfs& disk) {
        const auto download = [&] {
          return run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
        };
        const uint64_t before = disk.used_inodes();
        ASSERT_EQ(success_answer(download(), "the download with room")["success"], true);
        const uint64_t takes = disk.used_inodes() - before;
        size_t failures = 0;
        for (uint64_t free = 0; free <= takes + 1; ++free) {
          SCOPED_TRACE(std::to_string(free) + " inodes free");
          for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
          ASSERT_EQ(disk.limit_free_inodes(free), "");
          const ChildRun run = download();
          ASSERT_EQ(disk.limit_free_inodes(10000), "");
          const nlohmann::json said = nlohmann::json::parse(run.out, nullptr, false);
          ASSERT_TRUE(said.is_object()) << run.status << "\n" << run.out << run.err;
          if (said["success"] == true) continue;
          EXPECT_THAT(said.value("error", ""), HasSubstr("ENOSPC: No space left on device"));
          bool rowless = true;
          std::error_code ec;
          for (fs::directory_iterator it(cache_.path() / ".quorvex-download-status", ec), end;
               !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".json") rowless = false;
          }
          const nlohmann::json row = status_row(spec);
          if (rowless) {
            EXPECT_EQ(row["state"], "NotDownloaded") << row;
            continue;
          }
          ++failures;
          EXPECT_EQ(row["state"], "Failed") << row;
          EXPECT_EQ(row["total_bytes"], whole) << row;
          EXPECT_EQ(row["downloaded_bytes"], 0) << row;
          EXPECT_EQ(row["retryable_error"], true) << row;
        }
        EXPECT_GT(failures, 0u) << "no count of free inodes stopped the download past its row";
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// The repository also offers its weights as safetensors, in four shards with
// their index: one more variant of the same model folder. A shard's address on
// the hub answers with a redirect to where its bytes lie: the program's look
// at a file before fetching it goes to the former, and only its transfers to
// the latter. The third shard's transfer (one without a Range header) holds
// part-way while the test asks; so do, before their first byte, the answers
// for the tokenizer, the last file of the variant.
class ProgramStoreShardSpaceTest : public ProgramStoreResumeSpaceTest {
 protected:
  static constexpr int kShards = 4;
  static constexpr size_t kShardSize = 4 * kMiB;
  // Where the third shard's transfer holds.
  static constexpr size_t kHeldAt = 2 * kMiB;
  static constexpr char kShardedSpec[] = "vo:org/Tiny-Llama-GGUF?exclude=*.gguf";
  static constexpr char kSafetensorsPattern[] =
      "media:candle;enc=utf-8;llm;model-spec;repo-safetensors";
  // The last file the variant's download fetches (its files go in name order).
  static constexpr char kLastFile[] = "tokenizer.json";
  static constexpr char kLastFileBody[] = "{}";

  void SetUp() override {
    ProgramStoreResumeSpaceTest::SetUp();
    const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
    nlohmann::json weight_map = nlohmann::json::object();
    for (int i = 1; i <= kShards; ++i) weight_map["layer." + std::to_string(i)] = shard_name(i);
    fake_hub::HubModel m;
    m.id = kTinyRepo;
    m.sha = "rev1";
    m.config_json = config;
    m.files =
        std::vector<fake_hub::HubFile>{{.name = kQ4File, .body = q4_body_},
                                       {.name = kQ8File, .body = q8_body_},
                                       {.name = "config.json", .body = config},
                                       {.name = "model.safetensors.index.json",
                                        .body = nlohmann::json{{"weight_map", weight_map}}.dump()},
                                       {.name = kLastFile, .body = kLastFileBody}};
    for (int i = 1; i <= kShards; ++i) {
      shards_.push_back(std::string(kShardSize, static_cast<char>('0' + i)));
      m.files->push_back({.name = shard_name(i), .body = shards_.back()});
    }
    fake_hub::publish(hub_, m);
    for (int i = 1; i <= kShards; ++i) {
      const std::string stored = storage_path(i);
      hub_.route("GET", weights_path(shard_name(i).c_str()), [stored](const auto&) {
        return test_support::Reply::with_status(302).header("Location", stored);
      });
      hub_.route("GET", stored,
                 [body = shards_[i - 1], hold = i == 3 ? hold_third_shard_ : nullptr](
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
    hub_.route("GET", weights_path(kLastFile),
               [hold = hold_last_file_](const test_support::RecordedRequest& req) {
                 test_support::Reply r = test_support::Reply::with_status(200, kLastFileBody);
                 r.serve_ranges = true;
                 if (hold->load() && !req.header("range")) {
                   r.stall_after = 0;
                   r.hold_until_released = true;
                 }
                 return r;
               });
  }

  static std::string shard_name(int i) {
    return "model-0000" + std::to_string(i) + "-of-0000" + std::to_string(kShards) + ".safetensors";
  }
  static std::string storage_path(int i) {
    return std::string("/storage/") + kTinyRepo + "/" + shard_name(i);
  }

  // What a transfer without a Range header is listed as.
  static constexpr char kWhole[] = "(the whole shard)";
  // The transfers of the `i`th shard from the `from`th request on: their
  // Range headers, kWhole for one without.
  std::vector<std::string> transfers(int i, size_t from) const {
    std::vector<std::string> ranges;
    for (const test_support::RecordedRequest& r : requests_for(storage_path(i), from)) {
      ranges.push_back(r.header("range").value_or(kWhole));
    }
    return ranges;
  }

  // Downloads the sharded variant onto `disk` (of `disk_size` bytes), which
  // fills (another program writing `filler` beside the cache, leaving 4 KiB
  // that the last small file takes) while the download waits for the last
  // file's bytes. The download's run; `waiting` says whether it came to its
  // last file.
  ChildRun download_onto_a_disk_that_fills(test_support::PrivateTmpfs& disk, uint64_t disk_size,
                                           const fs::path& filler, bool& waiting) {
    hold_last_file_->store(true);
    const auto requests_for_last_file = [&] {
      return requests_for(weights_path(kLastFile), 0).size();
    };
    ChildRun done;
    std::thread download([&] {
      done =
          run_command({"model-download", kShardedSpec, "--expected-pattern", kSafetensorsPattern});
    });
    // Every file but the last is in, and the row says so: the download
    // now waits for the last file's bytes, writing nothing meanwhile.
    const auto rest_is_the_last_file = [&] {
      if (requests_for_last_file() == 0) return false;
      return any_stored_row([](nlohmann::json row) {
        return row["total_bytes"].is_number() && row["downloaded_bytes"].is_number() &&
               row["total_bytes"].get<uint64_t>() - row["downloaded_bytes"].get<uint64_t>() ==
                   sizeof(kLastFileBody) - 1;
      });
    };
    waiting = test_support::eventually(rest_is_the_last_file);
    if (waiting) {
      // Filled to its last page, then one page given back.
      EXPECT_EQ(fill_disk(filler, disk_size), "");
      std::error_code ec;
      fs::resize_file(filler, fs::file_size(filler) - 4096, ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(disk.available_bytes(), 4096u);
    }
    hold_last_file_->store(false);
    hub_.release_stalls();
    download.join();
    return done;
  }

  std::vector<std::string> shards_;
  std::shared_ptr<std::atomic<bool>> hold_third_shard_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> hold_last_file_ = std::make_shared<std::atomic<bool>>(false);
};

// A download whose disk fills during its third shard keeps the shards it
// completed and the part of the third it wrote; once the room is made again,
// the next download asks for none of the complete shards, for the rest of
// the third once and for the fourth once, and publishes the variant. The
// variant the folder holds stays whole meanwhile.
TEST_F(ProgramStoreShardSpaceTest, AFullDiskMidShardKeepsTheCompleteShardsAndThePartialOne) {
  // Room for the held variant, the shards and the margin, and little more.
  const uint64_t disk_size = q4_body_.size() + kShards * kShardSize + kMargin + 8 * kMiB;
  const fs::path third = stage_dir() / shard_name(3);
  const fs::path filler = cache_.path() / "filler";
  const std::string why_not =
      test_support::on_private_tmpfs(cache_.path(), disk_size, [&](test_support::PrivateTmpfs&) {
        publish_held_variant();
        if (HasFatalFailure()) return;

        auto host = program();
        ASSERT_TRUE(host);
        hold_third_shard_->store(true);
        auto id = host->request(
            kStoreDownloadCap,
            {spec_arg(kShardedSpec), text_arg(kStorePatternUrn, kSafetensorsPattern)});
        ASSERT_TRUE(id.ok()) << id.error();
        const bool held = test_support::eventually([&] {
          host->wait_until([] { return false; }, std::chrono::milliseconds(5));
          std::error_code ec;
          const uintmax_t size = fs::file_size(third, ec);
          return !ec && size >= kHeldAt;
        });
        ASSERT_TRUE(held) << "the third shard's transfer never reached " << kHeldAt
                          << " bytes in the stage:\n"
                          << host->stderr_text();
        // The disk fills outside the stage while the transfer holds; then
        // the rest of the shard comes and finds no room.
        ASSERT_EQ(fill_disk(filler, disk_size), "");
        hold_third_shard_->store(false);
        hub_.release_stalls();
        const test_support::Response answered = host->collect(*id, std::chrono::seconds(60));
        ASSERT_TRUE(answered.end) << "the download got no answer\n" << host->stderr_text();
        const nlohmann::json failed = answer(answered);
        EXPECT_EQ(failed["success"], false) << failed;
        EXPECT_THAT(failed.value("error", ""), HasSubstr("No space left on device")) << failed;
        finish_program(*host);

        for (int i = 1; i <= 2; ++i) {
          EXPECT_TRUE(fs::exists(stage_dir() / shard_name(i)) &&
                      fake_hub::read_file(stage_dir() / shard_name(i)) == shards_[i - 1])
              << "the complete " << shard_name(i) << " is no longer in the stage";
        }
        std::error_code ec;
        const uint64_t kept = fs::file_size(third, ec);
        EXPECT_FALSE(ec) << "the part of the third shard is gone from the stage: " << ec.message();
        if (!ec) {
          // The write that found no room gave back some 64 KiB of the file,
          // for the failure to be recorded.
          EXPECT_GE(kept, kHeldAt - 64 * 1024);
          EXPECT_LT(kept, kShardSize);
          EXPECT_TRUE(holds_start_of(third, shards_[2]));
        }
        expect_held_variant_whole("after the disk filled");

        std::error_code removed;
        fs::remove(filler, removed);
        ASSERT_FALSE(removed) << removed.message();
        const nlohmann::json row = status_row(kShardedSpec);
        EXPECT_EQ(row["state"], "Failed") << row;
        EXPECT_EQ(row["resume_available"], true) << row;
        EXPECT_EQ(row["error_message"], failed["error"]) << row;

        const size_t asked_before = hub_.requests().size();
        const ChildRun resumed = run_command(
            {"model-download", kShardedSpec, "--expected-pattern", kSafetensorsPattern});
        EXPECT_EQ(success_answer(resumed, "the download after the room was made")["success"], true)
            << resumed.err;
        const std::string rest =
            ec ? "bytes=<the kept length>-" : "bytes=" + std::to_string(kept) + "-";
        const std::vector<std::vector<std::string>> transfers_wanted = {{}, {}, {rest}, {kWhole}};
        for (int i = 1; i <= kShards; ++i) {
          EXPECT_EQ(transfers(i, asked_before), transfers_wanted[i - 1])
              << "the transfers of " << shard_name(i) << " (its Range headers)";
        }
        for (int i = 1; i <= 2; ++i) {
          EXPECT_EQ(requests_for(weights_path(shard_name(i).c_str()), asked_before).size(), 0u)
              << "the complete " << shard_name(i) << " was asked for again";
        }
        for (int i = 1; i <= kShards; ++i) {
          EXPECT_EQ(common::sha256_hex(fake_hub::read_file(model_dir() / shard_name(i))),
                    common::sha256_hex(shards_[i - 1]))
              << "the published " << shard_name(i) << " differs from the hub's";
        }
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A disk that fills as a download ends (another program writing beside it
// leaves 4 KiB, which the last small file takes): the download publishes the
// model and then finds no room for the folder's record of its file selection
// nor for its Ready row. Neither undoes the publication: the download answers
// success, exit status 0, warning of what it could not write, and its row
// says Ready with every byte of the model's files, progress 1, full disk or
// not. Once there is room, the next download answers from the cache and
// records the selection and the row.
TEST_F(ProgramStoreShardSpaceTest, ADiskThatFillsAsTheLastFileComesLeavesTheModelPublished) {
  const uint64_t disk_size = kShards * kShardSize + kMargin + 8 * kMiB;
  const fs::path filler = cache_.path() / "filler";
  const fs::path record = model_dir() / ".quorvex-model-spec.json";
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), disk_size, [&](test_support::PrivateTmpfs& disk) {
        const auto requests_for_last_file = [&] {
          return requests_for(weights_path(kLastFile), 0).size();
        };
        bool waiting = false;
        const ChildRun done = download_onto_a_disk_that_fills(disk, disk_size, filler, waiting);
        ASSERT_TRUE(waiting) << "the download never came to its last file:\n" << done.err;

        EXPECT_TRUE(done.status.exited_with(0)) << done.status << "\n" << done.err;
        const nlohmann::json answer = success_answer(done, "the download");
        EXPECT_EQ(answer["success"], true) << answer << "\n" << done.err;
        EXPECT_THAT(done.err, HasSubstr("Failed to write applied-filter set " + record.string()));
        EXPECT_THAT(done.err, HasSubstr("No space left on device"));
        EXPECT_EQ(disk.available_bytes(), 0u);
        uint64_t every_byte = 0;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(model_dir())) {
          if (e.path() == record) continue;
          names.push_back(e.path().filename());
          every_byte += e.file_size();
        }
        EXPECT_EQ(names.size(), kShards + 3u) << ::testing::PrintToString(names);
        EXPECT_TRUE(fake_hub::read_file(model_dir() / kLastFile) == kLastFileBody);

        const auto expect_every_byte = [&](const std::string& when) {
          const nlohmann::json row = status_row(kShardedSpec);
          EXPECT_EQ(row["state"], "Ready") << when << ": " << row;
          EXPECT_EQ(row["downloaded_bytes"], every_byte) << when << ": " << row;
          EXPECT_EQ(row["total_bytes"], every_byte) << when << ": " << row;
          EXPECT_EQ(row["progress"], 1.0) << when << ": " << row;
        };
        expect_every_byte("on the full disk");

        std::error_code removed;
        fs::remove(filler, removed);
        ASSERT_FALSE(removed) << removed.message();
        expect_every_byte("with room again");
        const size_t asked_before = requests_for_last_file();
        const ChildRun cached = run_command(
            {"model-download", kShardedSpec, "--expected-pattern", kSafetensorsPattern});
        EXPECT_EQ(success_answer(cached, "the download with room again")["success"], true);
        EXPECT_THAT(cached.err, HasSubstr("Model cached locally: " + model_dir().string()));
        const nlohmann::json sidecar =
            nlohmann::json::parse(fake_hub::read_file(record), nullptr, false);
        ASSERT_TRUE(sidecar.is_object()) << fake_hub::read_file(record);
        EXPECT_TRUE(sidecar["applied"].is_object()) << sidecar;
        EXPECT_EQ(requests_for_last_file(), asked_before) << "the last file was fetched again";
        const nlohmann::json stored = nlohmann::json::parse(fake_hub::read_file(only_row_file()));
        EXPECT_EQ(stored["state"], "Ready") << stored;
        EXPECT_EQ(stored["downloaded_bytes"], every_byte) << stored;
        EXPECT_EQ(stored["total_bytes"], every_byte) << stored;
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// The model a download published onto a disk that filled as its last file
// came says its size in every answer that carries one, although the folder's
// record could not take the files the download checked: the status, the
// listing with the hub and without it, and the availability check with the
// hub and without it each say the bytes of the model's files, as they do for
// a model whose record was written; on the full disk and once there is room.
TEST_F(ProgramStoreShardSpaceTest, AModelPublishedOntoAFullDiskSaysItsSizeInEveryAnswer) {
  const uint64_t disk_size = kShards * kShardSize + kMargin + 8 * kMiB;
  const fs::path filler = cache_.path() / "filler";
  const fs::path record = model_dir() / ".quorvex-model-spec.json";
  // A hub that refuses every connection: its server stopped again at once.
  test_support::HttpTestServer gone;
  gone.stop();
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), disk_size, [&](test_support::PrivateTmpfs& disk) {
        bool waiting = false;
        const ChildRun done = download_onto_a_disk_that_fills(disk, disk_size, filler, waiting);
        ASSERT_TRUE(waiting) << "the download never came to its last file:\n" << done.err;
        ASSERT_EQ(success_answer(done, "the download")["success"], true) << done.err;
        ASSERT_EQ(disk.available_bytes(), 0u);
        uint64_t model_bytes = 0;
        for (const auto& e : fs::directory_iterator(model_dir())) {
          if (e.path() != record) model_bytes += e.file_size();
        }

        const auto run_with_hub = [&](bool up, std::vector<std::string> args,
                                      const std::string& input = "") {
          return run_command_at(up ? hub_.base_url() : gone.base_url(), std::move(args), input);
        };
        const auto expect_sized = [&](const std::string& when) {
          SCOPED_TRACE(when);
          const nlohmann::json status = status_row(kShardedSpec);
          EXPECT_EQ(status["state"], "Ready") << status;
          EXPECT_EQ(status["size_bytes"], model_bytes) << status;
          for (const bool up : {true, false}) {
            SCOPED_TRACE(up ? "hub up" : "hub unreachable");
            const nlohmann::json listed =
                success_answer(run_with_hub(up, {"list-models"}, "vezivirorur"), "the listing");
            const nlohmann::json models = listed.value("models", nlohmann::json::array());
            ASSERT_EQ(models.size(), 1u) << listed;
            EXPECT_EQ(models[0]["state"], "Ready") << models[0];
            EXPECT_EQ(models[0]["size_bytes"], model_bytes) << models[0];
            const nlohmann::json available = success_answer(
                run_with_hub(up, {"model-available", kShardedSpec}), "the availability check");
            EXPECT_EQ(available["local_available"], true) << available;
            EXPECT_EQ(available["size_bytes"], model_bytes) << available;
          }
        };
        expect_sized("on the full disk");
        std::error_code removed;
        fs::remove(filler, removed);
        ASSERT_FALSE(removed) << removed.message();
        expect_sized("with room again");
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

}  // namespace
}  // namespace cartridge
