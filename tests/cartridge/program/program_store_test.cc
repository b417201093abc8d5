// The model store through real program processes that share one model cache,
// as several cartridges of one host do: variants of one model, downloads that
// race, processes killed in the middle of a file, deletions from another
// process, and a cache root that holds the user's own files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_store_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Response;
using test_support::TestHost;
using ::testing::HasSubstr;

// The published directory holds one variant. Another variant is not local,
// not answered from it, and downloaded when asked for, replacing it; no query
// rewrites what the directory says it holds.
TEST_F(ProgramStoreTest, AVariantIsNeverAnsweredWithAnotherVariantsFiles) {
  auto host = program();
  ASSERT_TRUE(host);
  Response q4 = ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  nlohmann::json q4_record = answer(q4);
  ASSERT_EQ(q4_record["success"], true) << q4_record;
  EXPECT_EQ(q4_record["refined"]["quantisation"], "q4-k-m");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  ASSERT_EQ(held_quantisation(), "q4-k-m");

  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "NotDownloaded") << status;
  EXPECT_EQ(status["local_available"], false);
  EXPECT_EQ(status["local_path"], nullptr);
  nlohmann::json available =
      answer(ask(*host, kStoreAvailabilityCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(available["local_available"], false) << available;
  EXPECT_EQ(held_quantisation(), "q4-k-m") << "a status query rewrote the sidecar";
  EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), 0u);

  Response q8 = ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ8File)));
  nlohmann::json q8_record = answer(q8);
  ASSERT_EQ(q8_record["success"], true) << q8_record;
  EXPECT_EQ(q8_record["refined"]["quantisation"], "q8-0");
  EXPECT_EQ(q8_record["applied_filters"]["effective_files"], nlohmann::json::array({kQ8File}));
  EXPECT_GT(hub_.request_count(weights_path(kQ8File)), 0u);
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  EXPECT_FALSE(fs::exists(model_dir() / kQ4File));
  EXPECT_EQ(held_quantisation(), "q8-0");

  // The first variant is now the one that is not local; asking for it again
  // downloads it and names it.
  status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(status["local_available"], false) << status;
  EXPECT_EQ(held_quantisation(), "q8-0");
  q4_record = answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(q4_record["success"], true) << q4_record;
  EXPECT_EQ(q4_record["refined"]["quantisation"], "q4-k-m");
  EXPECT_EQ(held_quantisation(), "q4-k-m");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  finish_program(*host);
}

// Two processes download two variants of the model at once: the second waits,
// saying so, for the first to publish, then downloads and publishes its own.
// Both answer success with their own variant's files.
TEST_F(ProgramStoreTest, TwoProcessesDownloadTwoVariantsAtOnce) {
  stall_downloads_->store(true);
  auto first = program();
  auto second = program();
  ASSERT_TRUE(first && second);
  auto q4 = first->request(kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  ASSERT_TRUE(q4.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    first->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(weights_path(kQ4File)) > 0;
  }));
  auto q8 = second->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
  ASSERT_TRUE(q8.ok());
  // The second says it waits for the first, naming the variant the first
  // downloads, and until the first is done it leaves the shared stage alone:
  // it does not start its own transfer.
  const std::string waiting =
      std::string("Waiting for another download of ") + variant_spec(kQ4File) + " to finish";
  bool said = false;
  test_support::eventually([&] {
    first->wait_until([] { return false; }, std::chrono::milliseconds(5));
    const auto texts = progress_texts(second->collect(*q8, std::chrono::milliseconds(5)));
    said = std::find(texts.begin(), texts.end(), waiting) != texts.end();
    return said || hub_.request_count(weights_path(kQ8File)) > 0;
  });
  EXPECT_TRUE(said) << second->stderr_text();
  EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), 0u);
  stall_downloads_->store(false);
  hub_.release_stalls();

  std::vector<Response> answers = collect_all({{first.get(), *q4}, {second.get(), *q8}});
  const nlohmann::json q4_record = answer(answers[0]);
  const nlohmann::json q8_record = answer(answers[1]);
  ASSERT_EQ(q4_record["success"], true) << q4_record << first->stderr_text();
  ASSERT_EQ(q8_record["success"], true) << q8_record << second->stderr_text();
  EXPECT_EQ(q4_record["refined"]["quantisation"], "q4-k-m");
  EXPECT_EQ(q8_record["refined"]["quantisation"], "q8-0");
  EXPECT_EQ(q4_record["path"], model_dir().string());
  EXPECT_EQ(q8_record["path"], model_dir().string());
  // The later publication holds the directory, whole and named.
  EXPECT_EQ(held_quantisation(), "q8-0");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  EXPECT_FALSE(fs::exists(stage_dir()));
  nlohmann::json status = answer(ask(*first, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "Ready") << status;
  EXPECT_EQ(status["local_available"], true);
}

// Holds the requests that reach it until `expected` have arrived (or a
// generous deadline passes), then lets them all go at once; inactive until
// armed.
class StatusLookupGate {
 public:
  void arm(int expected) {
    std::lock_guard lock(mu_);
    expected_ = expected;
    arrived_ = 0;
  }
  void arrive() {
    std::unique_lock lock(mu_);
    if (expected_ == 0) return;
    if (++arrived_ >= expected_) {
      expected_ = 0;
      met_ = true;
      changed_.notify_all();
      return;
    }
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return expected_ == 0; });
  }
  // Whether the last armed gate saw all its requests.
  bool met() {
    std::lock_guard lock(mu_);
    const bool was = met_;
    met_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int expected_ = 0;
  int arrived_ = 0;
  bool met_ = false;
};

// Two processes asked for the same variant at the same moment: exactly one
// transfers it, the other is refused as a duplicate, and the model is whole.
// A gate on the hub's configuration route, which each process reads while it
// looks up the variant's status, lines both up right before their status
// checks, so that neither has written its Downloading row when the other looks.
TEST_F(ProgramStoreTest, TwoProcessesStartedAtOnceForOneVariantTransferItOnce) {
  auto gate = std::make_shared<StatusLookupGate>();
  hub_.route("GET", std::string("/") + kTinyRepo + "/resolve/main/config.json",
             [gate](const auto&) {
               gate->arrive();
               return test_support::Reply::with_status(404);
             });
  // What one download alone asks of the hub for the file: the yardstick.
  {
    auto solo = program();
    ASSERT_TRUE(solo);
    nlohmann::json alone =
        answer(ask(*solo, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
    ASSERT_EQ(alone["success"], true) << alone;
    nlohmann::json removed = answer(ask(*solo, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
    ASSERT_EQ(removed["success"], true) << removed;
  }
  const size_t solo_requests = hub_.request_count(weights_path(kQ8File));
  ASSERT_GT(solo_requests, 0u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = hub_.request_count(weights_path(kQ8File));
    auto first = program();
    auto second = program();
    ASSERT_TRUE(first && second);
    gate->arm(2);
    auto a = first->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
    auto b = second->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<Response> answers = collect_all({{first.get(), *a}, {second.get(), *b}});
    EXPECT_TRUE(gate->met()) << "the two processes were not lined up";
    const nlohmann::json ra = answer(answers[0]);
    const nlohmann::json rb = answer(answers[1]);
    ASSERT_TRUE(ra.is_object() && rb.is_object()) << first->stderr_text() << second->stderr_text();
    EXPECT_NE(ra["success"], rb["success"]) << ra << "\n" << rb;
    const nlohmann::json& refused = ra["success"] == false ? ra : rb;
    EXPECT_EQ(refused["error"], "Failed to download model '" + variant_spec(kQ8File) +
                                    "': Model is already being downloaded")
        << refused;
    EXPECT_EQ(hub_.request_count(weights_path(kQ8File)) - before, solo_requests)
        << "more than one process transferred the file";
    EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
    EXPECT_EQ(held_quantisation(), "q8-0");
    nlohmann::json removed =
        answer(ask(*first, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
    ASSERT_EQ(removed["success"], true) << removed;
  }
}

// A cache root that holds the user's own files and folders keeps them, with
// their content, through listing, status, download and deletion.
TEST_F(ProgramStoreTest, ForeignFilesAndFoldersInTheCacheRootAreKept) {
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"my-notes/todo.txt", "buy milk"},
      {".hidden/state.txt", "state"},
      {"vo_org_lookalike/weights.bin", "not a model of this store"},
      {"loose.txt", "loose"},
  };
  for (const auto& [path, body] : foreign) fake_hub::write_file(cache_.path() / path, body);
  const auto all_kept = [&] {
    for (const auto& [path, body] : foreign) {
      EXPECT_EQ(fake_hub::read_file(cache_.path() / path), body) << path;
    }
  };
  auto host = program();
  ASSERT_TRUE(host);

  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
  all_kept();
  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(status["state"], "NotDownloaded") << status;
  all_kept();
  nlohmann::json downloaded =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(downloaded["success"], true) << downloaded;
  all_kept();
  listed = answer(ask(*host, kStoreListCap, {}));
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  EXPECT_EQ(listed["models"][0]["refined"]["quantisation"], "q4-k-m");
  all_kept();
  nlohmann::json removed = answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))}));
  ASSERT_EQ(removed["success"], true) << removed;
  EXPECT_FALSE(fs::exists(model_dir()));
  all_kept();
  listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
  all_kept();
  finish_program(*host);
}

// A staging folder that is a link to a folder of the user's (elsewhere on the
// cache's file system) keeps the user's files and folders, however old, through
// status, listing, deletion and download; the download stages through the
// link and publishes as usual.
TEST_F(ProgramStoreTest, ALinkedStagingFolderKeepsTheUsersFiles) {
  test_support::TempDir user_folder("vantorel-user-staging");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.txt", "my notes"},
      {"fresh.txt", "fresh"},
      {"draft.tmp", "draft"},
      {"photos/2019/beach.jpg", "sand"},
      {"vo_org_Tiny-Llama-GGUF-old/weights.bin", "my own weights"},
  };
  for (const auto& [path, body] : files) fake_hub::write_file(user_folder.path() / path, body);
  fs::create_directories(user_folder.path() / "empty-folder");
  // Two days old, deepest first: writing into a folder makes it new again.
  for (const char* path :
       {"notes.txt", "draft.tmp", "photos/2019/beach.jpg", "photos/2019", "photos",
        "vo_org_Tiny-Llama-GGUF-old/weights.bin", "vo_org_Tiny-Llama-GGUF-old", "empty-folder"}) {
    fs::last_write_time(user_folder.path() / path,
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  fs::create_directory_symlink(user_folder.path(), cache_.path() / ".quorvex-staging");
  const auto all_kept = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(fs::is_symlink(cache_.path() / ".quorvex-staging"));
    for (const auto& [path, body] : files) {
      EXPECT_EQ(fake_hub::read_file(user_folder.path() / path), body) << path;
    }
    EXPECT_TRUE(fs::is_directory(user_folder.path() / "empty-folder"));
  };
  auto host = program();
  ASSERT_TRUE(host);

  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(status["state"], "NotDownloaded") << status;
  all_kept("model-status");
  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
  all_kept("list-models");
  ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))});
  all_kept("model-delete of a model not downloaded");
  nlohmann::json downloaded =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(downloaded["success"], true) << downloaded << host->stderr_text();
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  EXPECT_FALSE(fs::exists(user_folder.path() / "vo_org_Tiny-Llama-GGUF"));
  all_kept("model-download");
  listed = answer(ask(*host, kStoreListCap, {}));
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  all_kept("list-models of the downloaded model");
  nlohmann::json removed = answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(removed["success"], true) << removed;
  EXPECT_FALSE(fs::exists(model_dir()));
  all_kept("model-delete of the downloaded model");
  finish_program(*host);
}

// A downloader killed in the middle of a file leaves a Failed row that can be
// resumed; the next download resumes with a Range request and publishes the
// right bytes.
TEST_F(ProgramStoreTest, DownloaderKilledMidFileIsResumedByTheNext) {
  auto killed = program();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(start_held_download(*killed, variant_spec(kQ8File), kQ8File));
  const fs::path partial = stage_dir() / kQ8File;
  killed->kill();
  stall_downloads_->store(false);
  hub_.release_stalls();

  auto next = program();
  ASSERT_TRUE(next);
  nlohmann::json status = answer(ask(*next, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "Failed") << status;
  EXPECT_EQ(status["error_message"], "download process exited before completion");
  EXPECT_EQ(status["retryable_error"], true);
  EXPECT_EQ(status["resume_available"], true);
  EXPECT_TRUE(fs::exists(partial));

  nlohmann::json resumed =
      answer(ask(*next, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
  ASSERT_EQ(resumed["success"], true) << resumed;
  bool ranged = false;
  for (const auto& r : hub_.requests()) {
    if (r.path == weights_path(kQ8File) && r.header("range") &&
        r.header("range")->starts_with("bytes=") && *r.header("range") != "bytes=0-") {
      ranged = true;
    }
  }
  EXPECT_TRUE(ranged) << "the second download started over";
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  finish_program(*next);
}

// Process ids come round again (a reboot, a restarted container, or just
// time): a download killed mid-file whose row now names a live process, here
// this test's own, is no running download. Status does not say Downloading, a
// deletion does not wait for it, and the next download resumes it with the
// right bytes, all through the command line.
TEST_F(ProgramStoreTest, AKilledDownloadWhoseRowNamesALiveProcessIsNoRunningDownload) {
  for (const bool then_delete : {false, true}) {
    SCOPED_TRACE(then_delete ? "then deleted" : "then downloaded again");
    for (const auto& entry : fs::directory_iterator(cache_.path())) fs::remove_all(entry.path());
    auto killed = program();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(start_held_download(*killed, variant_spec(kQ8File), kQ8File));
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();

    // The killed download's row, with a live process's id in it.
    const fs::path row_file = only_row_file();
    ASSERT_FALSE(row_file.empty());
    nlohmann::json row = nlohmann::json::parse(fake_hub::read_file(row_file));
    ASSERT_EQ(row["state"], "Downloading") << row;
    row["process_id"] = static_cast<uint32_t>(::getpid());
    fake_hub::write_file(row_file, row.dump(2));
    const size_t requests_before = hub_.requests().size();

    const test_support::ChildRun status = run_command({"model-status", variant_spec(kQ8File)});
    ASSERT_TRUE(status.status.exited_with(0)) << status.err;
    const nlohmann::json state = nlohmann::json::parse(status.out);
    EXPECT_EQ(state["state"], "Failed") << state;
    EXPECT_EQ(state["error_message"], "download process exited before completion");
    EXPECT_EQ(state["resume_available"], true) << state;

    if (then_delete) {
      const test_support::ChildRun removed = run_command({"model-delete", variant_spec(kQ8File)});
      EXPECT_TRUE(removed.status.exited_with(0)) << removed.out << removed.err;
      EXPECT_EQ(nlohmann::json::parse(removed.out)["success"], true) << removed.out;
      EXPECT_FALSE(fs::exists(stage_dir()));
      EXPECT_FALSE(fs::exists(model_dir()));
      continue;
    }
    const test_support::ChildRun again = run_command(
        {"model-download", variant_spec(kQ8File), "--expected-pattern", kStoreAnyModel});
    ASSERT_TRUE(again.status.exited_with(0)) << again.out << again.err;
    EXPECT_EQ(nlohmann::json::parse(again.out)["success"], true) << again.out;
    const std::vector<test_support::RecordedRequest> requests = hub_.requests();
    EXPECT_TRUE(std::any_of(requests.begin() + requests_before, requests.end(), [](const auto& r) {
      return r.path == weights_path(kQ8File) && r.header("range") &&
             *r.header("range") != "bytes=0-";
    })) << "the next download started over";
    EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  }
}

// A download stopped once it had published its model, before its Ready row
// (an out-of-memory kill, a power loss at its end), leaves the model's folder
// whole, its record without the file selection (written just after the
// rename), and its row as the download last wrote it: Downloading, every
// byte counted, in the name of a process that is gone. The test leaves the
// cache so after a download of its own, then kills that program: the next
// model-status settles the row Ready with every byte of the model's files,
// progress 1, and so does the listing; a download then answers from the
// cache and records the row so.
TEST_F(ProgramStoreTest, ADownloadStoppedAfterItsPublicationIsSettledReadyWithEveryByte) {
  auto stopped = program();
  ASSERT_TRUE(stopped);
  const std::string spec = variant_spec(kQ4File);
  ASSERT_EQ(answer(ask(*stopped, kStoreDownloadCap, download_args(spec)))["success"], true);
  const fs::path row_file = only_row_file();
  ASSERT_FALSE(row_file.empty());
  nlohmann::json row = nlohmann::json::parse(fake_hub::read_file(row_file));
  ASSERT_EQ(row["state"], "Ready") << row;
  const uint64_t every_byte = q4_body_.size();
  row["state"] = "Downloading";
  row["local_available"] = false;
  row["local_path"] = nullptr;
  row["size_bytes"] = nullptr;
  row["eta_seconds"] = nullptr;
  row["finished_at_unix_seconds"] = nullptr;
  row["current_file"] = kQ4File;
  row["current_file_bytes"] = every_byte;
  row["current_file_downloaded_bytes"] = every_byte;
  row["current_file_index"] = 0;
  row["total_files"] = 1;
  row["downloaded_bytes"] = every_byte;
  row["total_bytes"] = every_byte;
  row["process_id"] = static_cast<uint32_t>(stopped->pid());
  fake_hub::write_file(row_file, row.dump(2));
  nlohmann::json sidecar =
      nlohmann::json::parse(fake_hub::read_file(model_dir() / ".quorvex-model-spec.json"));
  ASSERT_TRUE(sidecar.contains("applied")) << sidecar;
  sidecar["applied"] = nullptr;
  fake_hub::write_file(model_dir() / ".quorvex-model-spec.json", sidecar.dump(2));
  stopped->kill();

  const auto expect_every_byte = [&](const nlohmann::json& status, const std::string& what) {
    EXPECT_EQ(status["state"], "Ready") << what << ": " << status;
    EXPECT_EQ(status["downloaded_bytes"], every_byte) << what << ": " << status;
    EXPECT_EQ(status["total_bytes"], every_byte) << what << ": " << status;
  };
  const nlohmann::json status = success_answer(run_command({"model-status", spec}), "status");
  expect_every_byte(status, "model-status");
  EXPECT_EQ(status["progress"], 1.0) << status;
  const nlohmann::json listed = success_answer(run_command({"list-models"}, "vezivirorur"), "list");
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  expect_every_byte(listed["models"][0], "list-models");

  const test_support::ChildRun cached =
      run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
  ASSERT_EQ(success_answer(cached, "the next download")["success"], true);
  EXPECT_THAT(cached.err, HasSubstr("Model cached locally: " + model_dir().string()));
  expect_every_byte(nlohmann::json::parse(fake_hub::read_file(row_file)), "the stored row");
}

// A download that fails before any byte arrives leaves no Downloading row.
TEST_F(ProgramStoreTest, DownloadThatFailsEarlyLeavesNoDownloadingRow) {
  hub_.route("GET", weights_path(kQ8File),
             [](const auto&) { return test_support::Reply::with_status(404); });
  auto host = program();
  ASSERT_TRUE(host);
  nlohmann::json failed =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
  EXPECT_EQ(failed["success"], false) << failed;
  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "Failed") << status;
  EXPECT_EQ(status["process_id"], nullptr);
  const nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  for (const auto& row : listed["models"]) {
    EXPECT_NE(row["state"], "Downloading") << row;
  }
  EXPECT_FALSE(fs::exists(model_dir()));
  finish_program(*host);
}

// While one process downloads a variant, a second process asking for it is
// refused, and the first finishes with the right files.
TEST_F(ProgramStoreTest, SecondProcessForADownloadingVariantIsRefused) {
  stall_downloads_->store(true);
  auto first = program();
  auto second = program();
  ASSERT_TRUE(first && second);
  auto id = first->request(kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    first->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(weights_path(kQ4File)) > 0;
  }));
  nlohmann::json refused =
      answer(ask(*second, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  EXPECT_EQ(refused["success"], false) << refused;
  EXPECT_EQ(refused["error"], "Failed to download model '" + variant_spec(kQ4File) +
                                  "': Model is already being downloaded");
  stall_downloads_->store(false);
  hub_.release_stalls();
  Response finished = first->collect(*id, std::chrono::seconds(60));
  nlohmann::json record = answer(finished);
  ASSERT_EQ(record["success"], true) << record << first->stderr_text();
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  EXPECT_EQ(held_quantisation(), "q4-k-m");
}

// A deletion from another process stops a running download, which publishes
// nothing; the deletion then removes what there was.
TEST_F(ProgramStoreTest, DeletionFromAnotherProcessStopsTheDownload) {
  stall_downloads_->store(true);
  auto downloader = program();
  auto deleter = program();
  ASSERT_TRUE(downloader && deleter);
  auto id = downloader->request(kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(weights_path(kQ4File)) > 0 && fs::exists(stage_dir());
  })) << downloader->stderr_text();
  auto deletion = deleter->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))});
  ASSERT_TRUE(deletion.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
    deleter->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return fs::exists(cache_.path() / ".quorvex-download-cancel") &&
           !fs::is_empty(cache_.path() / ".quorvex-download-cancel");
  }));
  stall_downloads_->store(false);
  hub_.release_stalls();

  std::vector<Response> answers =
      collect_all({{downloader.get(), *id}, {deleter.get(), *deletion}});
  const nlohmann::json downloaded = answer(answers[0]);
  EXPECT_EQ(downloaded["success"], false) << downloaded;
  EXPECT_THAT(downloaded["error"].dump(), HasSubstr("download cancelled by user"));
  const nlohmann::json deleted = answer(answers[1]);
  EXPECT_EQ(deleted["success"], true) << deleted << deleter->stderr_text();
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_FALSE(fs::exists(stage_dir()));
}

}  // namespace
}  // namespace cartridge
