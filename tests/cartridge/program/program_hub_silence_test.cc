// A model-delete stops a download that waits on a hub that went silent: the
// hub accepts connections and never answers, its open connections silent
// too. The delete answers at once and the download with the user's
// cancellation, in a host and on the command line alike; the same holds with
// the hub holding the body of a file the download fetches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "program_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/silencing_front.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Response;
using ::testing::HasSubstr;

constexpr char kSilenceDeleteCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";delete-model;out="media:enc=utf-8;model-delete-result;record")";
constexpr char kSilenceStatusCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")";
constexpr char kSilenceSpec[] = "vo:org/Qwen2-7B";
constexpr char kSilenceAnyModel[] = "media:enc=utf-8;model-spec";
// The first file's probe and download, and the weights' download.
constexpr char kSilenceConfigFile[] = "/org/Qwen2-7B/resolve/rev1/config.json";
constexpr char kSilenceWeights[] = "/org/Qwen2-7B/resolve/rev1/model.safetensors";
// How soon the delete answers once sent, and the download once the delete has answered.
constexpr auto kSilenceStopBound = std::chrono::seconds(5);
// The same on the command line, where the delete is a process of its own that a loaded machine
// starts slowly: still far below the 90 s and more a download that never sees its stop takes.
constexpr auto kSilenceCommandStopBound = std::chrono::seconds(20);
// Generous: a loaded machine is slow, but a download that never sees its stop waits on the
// hub for minutes.
constexpr auto kSilenceAnswerLimit = std::chrono::seconds(60);

// What the hub does while the download runs.
enum class HubWhileDownloading {
  kSilent,       // it turns silent: every request waits for ever
  kHoldingBody,  // it holds the body of the weights after a few bytes
};

const char* silence_label(HubWhileDownloading hub) {
  return hub == HubWhileDownloading::kSilent ? "the hub turns silent"
                                             : "the hub holds the weights' body";
}

std::string silence_ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

class ProgramHubSilenceTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    fake_hub::publish(hub_, qwen_repo());
    hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
  }

  // From now on the hub sends two bytes of the weights, then holds the rest
  // (until the test releases it).
  void hold_weights_body() {
    hub_.route("GET", kSilenceWeights, [](const auto&) {
      test_support::Reply r = test_support::Reply::with_status(200, "weights");
      r.serve_ranges = true;
      r.stall_after = 2;
      return r;
    });
  }

  // The program as a host whose hub is behind `front`, past its handshake and policy.
  void start_behind(const test_support::SilencingFront& front) {
    auto started = test_support::TestHost::start(
        test_support::ChildSpec{.path = VANTOREL_PATH,
                                .args = {},
                                .env = {"VO_ENDPOINT=" + front.base_url(),
                                        "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
    ASSERT_TRUE(started.ok()) << started.error();
    host_ = std::move(started).value();
    ASSERT_TRUE(host_->hello().ok()) << host_->stderr_text();
    ASSERT_TRUE(host_->send_policy(trevik::NetworkPolicy::Full).ok());
  }

  // Whether a download of the model runs: its row says so.
  bool downloading() const {
    return any_stored_row([](nlohmann::json row) { return row["state"] == "Downloading"; });
  }

  // Nothing of the model is left in the cache: no stage, no folder, no row.
  void expect_nothing_kept() const {
    EXPECT_FALSE(fs::exists(qwen_dir()));
    EXPECT_FALSE(fs::exists(cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"));
    EXPECT_FALSE(any_stored_row([](const nlohmann::json&) { return true; }));
  }
};

TEST_F(ProgramHubSilenceTest, ADeleteStopsAHostDownloadWaitingOnTheHub) {
  for (HubWhileDownloading hub :
       {HubWhileDownloading::kSilent, HubWhileDownloading::kHoldingBody}) {
    SCOPED_TRACE(silence_label(hub));
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    if (hub == HubWhileDownloading::kHoldingBody) hold_weights_body();
    test_support::SilencingFront front(hub_.port());
    start_behind(front);
    if (HasFatalFailure()) return;

    // The host reads the repository: what the download and the delete read
    // of it before the download begins is in its memory from now on.
    Response status = call(kSilenceStatusCap, {text_arg(kSpecUrn, kSilenceSpec)});
    ASSERT_TRUE(status.end) << host_->stderr_text();
    if (hub == HubWhileDownloading::kSilent) front.silence();

    auto download = host_->request(
        kDownloadCap, {text_arg(kSpecUrn, kSilenceSpec), text_arg(kPatternUrn, kSilenceAnyModel)});
    ASSERT_TRUE(download.ok()) << download.error();
    // The download runs and waits on the hub. The host is pumped in short
    // slices: a download waiting on a silent hub writes nothing.
    ASSERT_TRUE(test_support::eventually(
        [&] {
          host_->wait_until([] { return false; }, std::chrono::milliseconds(5));
          const bool waits = hub == HubWhileDownloading::kSilent
                                 ? front.unanswered_bytes() > 0
                                 : hub_.request_count(kSilenceWeights) > 0;
          return waits && downloading();
        },
        kSilenceAnswerLimit))
        << host_->stderr_text();

    const Clock::time_point asked = Clock::now();
    auto deletion = host_->request(kSilenceDeleteCap, {text_arg(kSpecUrn, kSilenceSpec)});
    ASSERT_TRUE(deletion.ok()) << deletion.error();
    Response deleted = host_->collect(*deletion, kSilenceAnswerLimit);
    const Clock::duration delete_answered = Clock::now() - asked;
    ASSERT_TRUE(deleted.end) << "no answer to the delete in " << silence_ms(kSilenceAnswerLimit)
                             << "\n"
                             << host_->stderr_text();
    EXPECT_EQ(answer(deleted)["success"], true) << answer(deleted);
    EXPECT_LT(delete_answered, kSilenceStopBound)
        << "the delete answered after " << silence_ms(delete_answered);

    Response downloaded = host_->collect(*download, kSilenceAnswerLimit);
    const Clock::duration download_answered = Clock::now() - asked;
    ASSERT_TRUE(downloaded.end) << host_->stderr_text();
    const nlohmann::json record = answer(downloaded);
    EXPECT_EQ(record["success"], false) << record;
    EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("download cancelled by user"));
    EXPECT_LT(download_answered, delete_answered + kSilenceStopBound)
        << "the download answered " << silence_ms(download_answered - delete_answered)
        << " after the delete";
    expect_nothing_kept();

    hub_.release_stalls();
    finish_cleanly();
    if (HasFatalFailure()) return;
  }
}

// On the command line the download and the delete are processes of their own,
// sharing the cache. The delete reads the hub itself, straight: only the
// download's hub turns silent, at the download's first look at a file.
TEST_F(ProgramHubSilenceTest, ADeleteStopsACommandLineDownloadWaitingOnTheHub) {
  for (HubWhileDownloading hub :
       {HubWhileDownloading::kSilent, HubWhileDownloading::kHoldingBody}) {
    SCOPED_TRACE(silence_label(hub));
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    auto front = std::make_shared<test_support::SilencingFront>(hub_.port());
    auto probed = std::make_shared<std::atomic<bool>>(false);
    if (hub == HubWhileDownloading::kSilent) {
      // The hub turns silent as the probe of the first file comes: its
      // answer, and everything after, is never passed on.
      hub_.route(
          "GET", kSilenceConfigFile,
          [silencing = std::weak_ptr<test_support::SilencingFront>(front), probed](const auto&) {
            if (auto f = silencing.lock()) f->silence();
            probed->store(true);
            return test_support::Reply::with_status(200, "{}");
          });
    } else {
      fake_hub::publish(hub_, qwen_repo());
      hold_weights_body();
    }

    std::future<test_support::ChildRun> download = std::async(std::launch::async, [&] {
      return run_command_at(front->base_url(), {"model-download", kSilenceSpec,
                                                "--expected-pattern", kSilenceAnyModel});
    });
    ASSERT_TRUE(test_support::eventually(
        [&] {
          const bool waits = hub == HubWhileDownloading::kSilent
                                 ? probed->load()
                                 : hub_.request_count(kSilenceWeights) > 0;
          return waits && downloading();
        },
        kSilenceAnswerLimit));

    const Clock::time_point asked = Clock::now();
    test_support::ChildRun deleted = run_command({"model-delete", kSilenceSpec});
    const Clock::duration delete_answered = Clock::now() - asked;
    EXPECT_TRUE(deleted.status.exited_with(0)) << deleted.status << "\n" << deleted.err;
    EXPECT_THAT(deleted.out, HasSubstr(R"("success":true)")) << deleted.err;
    EXPECT_LT(delete_answered, kSilenceCommandStopBound)
        << "the delete answered after " << silence_ms(delete_answered);

    test_support::ChildRun run = download.get();
    const Clock::duration download_answered = Clock::now() - asked;
    ASSERT_EQ(run.failure, "");
    EXPECT_LT(download_answered, delete_answered + kSilenceCommandStopBound)
        << "the download answered " << silence_ms(download_answered - delete_answered)
        << " after the delete\n"
        << run.err;
    EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
    const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << run.out << run.err;
    EXPECT_EQ(record["success"], false) << record;
    EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("download cancelled by user"));
    expect_nothing_kept();
    hub_.release_stalls();
  }
}

}  // namespace
}  // namespace cartridge
