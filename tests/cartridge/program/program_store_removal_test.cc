// The store removes only what it made and still needs, through real program
// processes: another variant's partial download survives queries and
// deletions, a damaged status row never costs a published model, a deletion
// never interleaves with another variant's publication, and a deletion that
// stops a switch to another variant leaves the variant the folder held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_store_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Response;
using test_support::TestHost;
using ::testing::HasSubstr;

class ProgramStoreRemovalTest : public ProgramStoreTest {
 protected:
  fs::path status_dir() const { return cache_.path() / ".quorvex-download-status"; }

  // The status files of the cache.
  std::vector<fs::path> status_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(status_dir(), ec)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    return files;
  }

  // Serves `name` at the pinned revision as the fixture does, or answers 404.
  void serve_weights(const char* name, const std::string& body, bool found) {
    hub_.route("GET", weights_path(name), [body, found](const test_support::RecordedRequest&) {
      if (!found) return test_support::Reply::with_status(404);
      test_support::Reply r = test_support::Reply::with_status(200, body);
      r.serve_ranges = true;
      return r;
    });
  }

  bool ranged_request_for(const char* file) const {
    for (const auto& r : hub_.requests()) {
      if (r.path == weights_path(file) && r.header("range") &&
          r.header("range")->starts_with("bytes=") && *r.header("range") != "bytes=0-") {
        return true;
      }
    }
    return false;
  }
};

// A Q4 download killed mid-file leaves its stage. The Q8 variant's status
// (never downloaded, or with an old non-retryable failure), the listing and
// Q8's deletion leave that stage alone, and the next Q4 download resumes it.
TEST_F(ProgramStoreRemovalTest, AnotherVariantsPartialDownloadSurvivesQueriesAndDeletion) {
  {
    auto failing = program();
    ASSERT_TRUE(failing);
    serve_weights(kQ8File, q8_body_, /*found=*/false);
    nlohmann::json failed =
        answer(ask(*failing, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
    ASSERT_EQ(failed["success"], false) << failed;
    nlohmann::json row = answer(ask(*failing, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
    ASSERT_EQ(row["state"], "Failed") << row;
    ASSERT_EQ(row["retryable_error"], false) << row;
    serve_weights(kQ8File, q8_body_, /*found=*/true);
    finish_program(*failing);
  }

  auto killed = program();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(start_held_download(*killed, variant_spec(kQ4File), kQ4File));
  killed->kill();
  const fs::path partial = stage_dir() / kQ4File;
  const uintmax_t staged = fs::file_size(partial);

  auto host = program();
  ASSERT_TRUE(host);
  nlohmann::json q8_status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(q8_status["local_available"], false) << q8_status;
  EXPECT_TRUE(fs::exists(partial)) << "Q8's status removed Q4's partial download";
  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_TRUE(fs::exists(partial)) << "the listing removed Q4's partial download: " << listed;
  nlohmann::json deleted = answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(deleted["success"], true) << deleted;
  ASSERT_TRUE(fs::exists(partial)) << "Q8's deletion removed Q4's partial download";
  EXPECT_EQ(fs::file_size(partial), staged);

  nlohmann::json q4_status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(q4_status["state"], "Failed") << q4_status;
  EXPECT_EQ(q4_status["resume_available"], true) << q4_status;

  stall_downloads_->store(false);
  hub_.release_stalls();
  nlohmann::json resumed =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(resumed["success"], true) << resumed;
  EXPECT_TRUE(ranged_request_for(kQ4File)) << "the download started over";
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  finish_program(*host);
}

// A published model whose status row was emptied or garbled is not purged:
// the row is rebuilt from the folder, whichever command comes first.
TEST_F(ProgramStoreRemovalTest, DamagedRowOfAPublishedModelIsRebuiltFromTheFolder) {
  struct Case {
    std::string row_text;
    const char* first_command;
    bool unverified = false;  // the sidecar has lost its verified entries too
  };
  const std::vector<Case> cases = {
      {"", kStoreStatusCap},     {"garbage", kStoreListCap}, {"{}", kStoreStatusCap},
      {"", kStoreListCap},       {"{}", kStoreDownloadCap},  {"garbage", kStoreStatusCap, true},
      {"", kStoreListCap, true},
  };
  auto host = program();
  ASSERT_TRUE(host);
  nlohmann::json q4 = answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(q4["success"], true) << q4;
  const std::vector<fs::path> rows = status_files();
  ASSERT_EQ(rows.size(), 1u);
  const size_t transfers = hub_.request_count(weights_path(kQ4File));

  for (const Case& c : cases) {
    SCOPED_TRACE("row \"" + c.row_text + "\" then " + c.first_command +
                 (c.unverified ? ", unverified" : ""));
    if (c.unverified) {
      const fs::path sidecar = model_dir() / ".quorvex-model-spec.json";
      nlohmann::json doc = nlohmann::json::parse(fake_hub::read_file(sidecar), nullptr, false);
      ASSERT_TRUE(doc.is_object()) << doc;
      doc["verified"] = nlohmann::json::object();
      fake_hub::write_file(sidecar, doc.dump());
    }
    fake_hub::write_file(rows[0], c.row_text);
    if (c.first_command == kStoreListCap) {
      (void)ask(*host, kStoreListCap, {});
    } else if (c.first_command == kStoreDownloadCap) {
      nlohmann::json again =
          answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
      EXPECT_EQ(again["success"], true) << again;
    } else {
      (void)ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))});
    }
    ASSERT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_) << "the model was purged";
    nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
    EXPECT_EQ(status["state"], "Ready") << status;
    EXPECT_EQ(status["local_available"], true);
    // The damaged row is gone: rebuilt Ready from a folder the cache vouches
    // for, else removed, the folder answering as it would without a row.
    if (c.unverified && !fs::exists(rows[0])) continue;
    auto stored = nlohmann::json::parse(fake_hub::read_file(rows[0]), nullptr, false);
    EXPECT_TRUE(stored.is_object() && stored["state"] == "Ready") << stored;
  }
  EXPECT_EQ(hub_.request_count(weights_path(kQ4File)), transfers);
  finish_program(*host);
}

// With nothing published, a damaged row is reported by status until a
// download or a deletion replaces it.
TEST_F(ProgramStoreRemovalTest, DamagedRowWithNothingPublishedIsReplacedByDownloadOrDelete) {
  for (const char* replacing : {kStoreDownloadCap, kStoreDeleteCap}) {
    SCOPED_TRACE(replacing);
    auto host = program();
    ASSERT_TRUE(host);
    serve_weights(kQ8File, q8_body_, /*found=*/false);
    nlohmann::json failed =
        answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
    ASSERT_EQ(failed["success"], false) << failed;
    serve_weights(kQ8File, q8_body_, /*found=*/true);
    const std::vector<fs::path> rows = status_files();
    ASSERT_EQ(rows.size(), 1u);
    fake_hub::write_file(rows[0], "garbage");

    auto id = host->request(kStoreStatusCap, {spec_arg(variant_spec(kQ8File))});
    ASSERT_TRUE(id.ok());
    Response status = host->collect(*id, std::chrono::seconds(60));
    ASSERT_TRUE(status.err.has_value()) << answer(status);
    EXPECT_THAT(status.err->error_message().value_or(""),
                HasSubstr("Failed to parse download status"));

    if (replacing == kStoreDownloadCap) {
      nlohmann::json done =
          answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
      EXPECT_EQ(done["success"], true) << done;
      nlohmann::json ready = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
      EXPECT_EQ(ready["state"], "Ready") << ready;
      nlohmann::json removed =
          answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
      EXPECT_EQ(removed["success"], true) << removed;
    } else {
      nlohmann::json removed =
          answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
      EXPECT_EQ(removed["success"], true) << removed;
      EXPECT_THAT(status_files(), ::testing::IsEmpty());
      nlohmann::json fresh = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
      EXPECT_EQ(fresh["state"], "NotDownloaded") << fresh;
    }
    EXPECT_THAT(status_files(), ::testing::IsEmpty());
    finish_program(*host);
  }
}

// Two deletions of one variant being downloaded both answer success once it
// is gone.
TEST_F(ProgramStoreRemovalTest, TwoDeletionsOfADownloadingVariantBothSucceed) {
  auto downloader = program();
  auto first = program();
  auto second = program();
  ASSERT_TRUE(downloader && first && second);
  auto download = start_held_download(*downloader, variant_spec(kQ4File), kQ4File);
  ASSERT_TRUE(download);
  // Both ask while the transfer holds mid-file, so that both find it
  // downloading and wait for it to stop.
  auto a = first->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))});
  auto b = second->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))});
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<Response> answers =
      collect_all({{first.get(), *a}, {second.get(), *b}, {downloader.get(), *download}});
  stall_downloads_->store(false);
  hub_.release_stalls();
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json record = answer(answers[i]);
    EXPECT_EQ(record["success"], true) << record;
  }
  const nlohmann::json stopped = answer(answers[2]);
  EXPECT_EQ(stopped["success"], false) << stopped;
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_FALSE(fs::exists(stage_dir()));
}

// A deletion of Q8 while a Q4 download stages waits for the model's folder,
// says so at once, and removes nothing of Q4's; once the transfer goes on, Q4
// publishes and the deletion succeeds.
TEST_F(ProgramStoreRemovalTest, DeletionWaitingForAnotherVariantsDownloadSaysSo) {
  auto downloader = program();
  auto deleter = program();
  ASSERT_TRUE(downloader && deleter);
  auto download = start_held_download(*downloader, variant_spec(kQ4File), kQ4File);
  ASSERT_TRUE(download);
  auto removal = deleter->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))});
  ASSERT_TRUE(removal.ok());
  const std::string waiting =
      "Waiting up to 90 seconds for a download of the model to leave "
      "its folder before removing '" +
      variant_spec(kQ8File) + "'";
  EXPECT_TRUE(test_support::eventually([&] {
    downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
    deleter->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return deleter->stderr_text().find(waiting) != std::string::npos;
  })) << deleter->stderr_text();
  std::error_code ec;
  EXPECT_GT(fs::file_size(stage_dir() / kQ4File, ec), 0u) << "Q4's staged bytes stay";
  stall_downloads_->store(false);
  hub_.release_stalls();
  std::vector<Response> answers =
      collect_all({{downloader.get(), *download}, {deleter.get(), *removal}});
  const nlohmann::json downloaded = answer(answers[0]);
  const nlohmann::json removed = answer(answers[1]);
  EXPECT_EQ(downloaded["success"], true) << downloaded;
  EXPECT_EQ(removed["success"], true) << removed;
  EXPECT_EQ(held_quantisation(), "q4-k-m");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  finish_program(*downloader);
  finish_program(*deleter);
}

// A deletion of Q4 while a Q8 download publishes: neither fails, round after
// round, and the folder ends holding Q8 whole.
TEST_F(ProgramStoreRemovalTest, DeletionNeverInterleavesWithAnotherVariantsPublication) {
  auto publisher = program();
  auto deleter = program();
  ASSERT_TRUE(publisher && deleter);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    nlohmann::json q4 =
        answer(ask(*publisher, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
    ASSERT_EQ(q4["success"], true) << q4;
    auto q8 = publisher->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
    auto removal = deleter->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))});
    ASSERT_TRUE(q8.ok() && removal.ok());
    std::vector<Response> answers =
        collect_all({{publisher.get(), *q8}, {deleter.get(), *removal}});
    const nlohmann::json downloaded = answer(answers[0]);
    const nlohmann::json removed = answer(answers[1]);
    ASSERT_EQ(downloaded["success"], true) << downloaded << publisher->stderr_text();
    ASSERT_EQ(removed["success"], true) << removed << deleter->stderr_text();
    ASSERT_EQ(held_quantisation(), "q8-0");
    ASSERT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
    nlohmann::json cleared =
        answer(ask(*deleter, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
    ASSERT_EQ(cleared["success"], true) << cleared;
  }
  finish_program(*publisher);
  finish_program(*deleter);
}

// Watches, from a thread of its own, the cancel markers of the cache and the
// Q8 weight in the model's folder, sample after sample, each sample reading
// the markers first: a weight that appears after a sample that saw a marker
// and no weight was published after the marker was written.
class PublicationWatch {
 public:
  PublicationWatch(fs::path cancel_dir, fs::path published_weight)
      : cancel_dir_(std::move(cancel_dir)), weight_(std::move(published_weight)) {
    thread_ = std::thread([this] { run(); });
  }
  PublicationWatch(const PublicationWatch&) = delete;
  PublicationWatch& operator=(const PublicationWatch&) = delete;
  ~PublicationWatch() { stop(); }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool marker_seen() const { return marker_seen_; }
  bool published() const { return published_; }
  bool published_after_marker() const { return published_after_marker_; }

 private:
  bool marker_stands() const {
    std::error_code ec;
    for (fs::directory_iterator it(cancel_dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".cancel") return true;
    }
    return false;
  }

  void run() {
    bool marker_before_weight = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      const bool marker = marker_stands();
      std::error_code ec;
      const bool weight = fs::exists(weight_, ec);
      marker_seen_ = marker_seen_ || marker;
      if (marker && !weight) marker_before_weight = true;
      if (weight) {
        published_ = true;
        if (marker_before_weight) published_after_marker_ = true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const fs::path cancel_dir_;
  const fs::path weight_;
  std::atomic<bool> done_{false};
  std::atomic<bool> marker_seen_{false};
  std::atomic<bool> published_{false};
  std::atomic<bool> published_after_marker_{false};
  std::thread thread_;
};

// A switch from Q4 to Q8 stopped by a deletion of Q8 near the end of the Q8
// weight's transfer, at several points: as its last bytes come, once the hub
// has sent them all, and once the weight stands whole in the stage, when
// nothing asks the download to stop any more before it publishes. Whatever
// the point, no variant is published after the cancel marker was written; a
// download that answers cancelled leaves the Q4 variant whole in the folder;
// one that published before the marker answers success, and the deletion
// removes what it published.
TEST_F(ProgramStoreRemovalTest, ADeletionLateInASwitchNeverCostsTheHeldVariant) {
  // About 1.2 s for the Q8 weight: the transfer asks whether to stop every
  // quarter second, so its last look comes within the last 20% of the bytes.
  const size_t pace = 5 * 1024 * 1024;
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  hub_.route("GET", weights_path(kQ8File),
             [body = q8_body_, pace, sent](const test_support::RecordedRequest& req) {
               test_support::Reply r = test_support::Reply::with_status(200, body);
               r.serve_ranges = true;
               if (!req.header("range")) {
                 r.bytes_per_second = pace;
                 r.sent = sent;
               }
               return r;
             });
  struct Point {
    const char* label;
    size_t sent;  // bytes of the Q8 weight the hub has sent
    bool staged;  // and the weight stands whole in the stage
  };
  const size_t size = q8_body_.size();
  const std::vector<Point> points = {
      {"85% of the weight sent", size * 85 / 100, false},
      {"90% of the weight sent", size * 90 / 100, false},
      {"95% of the weight sent", size * 95 / 100, false},
      {"every byte sent", size, false},
      {"the whole weight staged", size, true},
  };
  auto downloader = program();
  auto deleter = program();
  ASSERT_TRUE(downloader && deleter);
  const fs::path cancel_dir = cache_.path() / ".quorvex-download-cancel";
  for (const Point& point : points) {
    SCOPED_TRACE(point.label);
    nlohmann::json q4 =
        answer(ask(*downloader, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
    ASSERT_EQ(q4["success"], true) << q4;
    ASSERT_EQ(held_quantisation(), "q4-k-m");

    sent->store(0);
    PublicationWatch watch(cancel_dir, model_dir() / kQ8File);
    auto q8 = downloader->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
    ASSERT_TRUE(q8.ok());
    const bool reached = downloader->wait_until(
        [&] {
          if (sent->load() < point.sent) return false;
          if (!point.staged) return true;
          std::error_code ec;
          return fs::file_size(stage_dir() / kQ8File, ec) == size || watch.published();
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(reached) << "sent " << sent->load() << "\n" << downloader->stderr_text();
    auto removal = deleter->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))});
    ASSERT_TRUE(removal.ok());
    std::vector<Response> answers =
        collect_all({{downloader.get(), *q8}, {deleter.get(), *removal}});
    watch.stop();
    const nlohmann::json downloaded = answer(answers[0]);
    const nlohmann::json removed = answer(answers[1]);
    EXPECT_EQ(removed["success"], true) << removed << deleter->stderr_text();
    EXPECT_FALSE(watch.published_after_marker()) << "Q8 was published after its cancel marker";
    if (downloaded["success"] == true) {
      // Published before the deletion asked; the deletion took it away.
      EXPECT_TRUE(watch.published());
      EXPECT_FALSE(fs::exists(model_dir()));
    } else {
      EXPECT_THAT(downloaded.value("error", std::string()), HasSubstr("download cancelled by user"))
          << downloaded;
      EXPECT_TRUE(watch.marker_seen());
      EXPECT_FALSE(watch.published()) << "Q8 was published by a download that answered cancelled";
      ASSERT_TRUE(fs::is_directory(model_dir())) << "the held Q4 variant is gone";
      EXPECT_EQ(held_quantisation(), "q4-k-m");
      EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ4File) == q4_body_) << "Q4 weight changed";
      EXPECT_FALSE(fs::exists(model_dir() / kQ8File));
      EXPECT_FALSE(fs::exists(stage_dir()));
    }
    for (const auto& e : fs::directory_iterator(cache_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorvex-replaced-")) << e.path();
    }
    if (HasFailure()) break;
  }
  finish_program(*downloader);
  finish_program(*deleter);
}

}  // namespace
}  // namespace cartridge
