// A Vek download that a model-delete stops while the CAS sends slowly: the download abandons
// its transfers in flight, so it ends within seconds however slow the link, on the command line
// and through the test host, and writes nothing it fetched after the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/test_cas_server.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::CasFault;
using test_support::CasRoute;
using test_support::eventually;
using test_support::Response;
using ::testing::HasSubstr;

constexpr char kDeleteCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";delete-model;out="media:enc=utf-8;model-delete-result;record")";
// How fast the CAS sends every term's bytes.
constexpr size_t kTermBytesPerSecond = 100'000;
// The bound on how long a stopped download may go on after the delete has answered.
constexpr auto kStopBound = std::chrono::seconds(5);
constexpr size_t kVorbs = 4;

class ProgramVekStopTest : public ProgramVekFixture {
 protected:
  // Vorbs of 2 MiB (before compression): at the paced rate each takes well over ten seconds to
  // send.
  CasWeightsShape weights_shape() const override { return {kVorbs * (2u << 20), 128u << 10, 16}; }

  void SetUp() override {
    ProgramVekFixture::SetUp();
    cas_.inject(CasRoute::kTermData, CasFault::custom([sent = sent_](test_support::Reply& r) {
                  r.bytes_per_second = kTermBytesPerSecond;
                  r.sent = sent;
                }));
  }

  // Waits until the transfers are two seconds in (their bytes sent so far pass two seconds'
  // worth), serving the test host meanwhile when there is one.
  bool transfers_two_seconds_in() {
    return eventually(
        [&] {
          if (host_) host_->wait_until([] { return false; }, std::chrono::milliseconds(5));
          return sent_->load() >= 2 * kTermBytesPerSecond;
        },
        std::chrono::seconds(60));
  }

  // Nothing of the model is left in the cache: no stage, no folder, no partial weights.
  void expect_nothing_kept() {
    EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Qwen2-7B"));
    EXPECT_FALSE(fs::exists(cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B"));
  }

  // Term bytes the CAS has handed to its connections.
  std::shared_ptr<std::atomic<size_t>> sent_ = std::make_shared<std::atomic<size_t>>(0);
};

TEST_F(ProgramVekStopTest, ACommandLineDownloadEndsWithinSecondsOfTheDeletesAnswer) {
  std::future<test_support::ChildRun> download =
      std::async(std::launch::async, [this] { return run_cli(); });
  ASSERT_TRUE(transfers_two_seconds_in());

  test_support::ChildRun deleted = run_command({"model-delete", "vo:org/Qwen2-7B"});
  const Clock::time_point answered = Clock::now();
  EXPECT_TRUE(deleted.status.exited_with(0)) << deleted.status << "\n" << deleted.err;
  EXPECT_THAT(deleted.out, HasSubstr(R"("success":true)"));

  test_support::ChildRun run = download.get();
  const auto after_delete = Clock::now() - answered;
  ASSERT_EQ(run.failure, "");
  ASSERT_FALSE(run.timed_out) << run.err;
  EXPECT_LT(after_delete, kStopBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(after_delete).count() << " ms\n"
      << run.err;
  EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
  const nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << run.out << run.err;
  EXPECT_EQ(record["success"], false);
  EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("download cancelled by user"));
  expect_nothing_kept();
}

TEST_F(ProgramVekStopTest, AHostDownloadEndsWithinSecondsOfTheDelete) {
  start();
  auto download = host_->request(
      kDownloadCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B"), text_arg(kPatternUrn, kVekAnyModel)});
  ASSERT_TRUE(download.ok()) << download.error();
  ASSERT_TRUE(transfers_two_seconds_in()) << host_->stderr_text();

  const Clock::time_point asked = Clock::now();
  auto deletion = host_->request(kDeleteCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B")});
  ASSERT_TRUE(deletion.ok()) << deletion.error();
  Response downloaded = host_->collect(*download);
  const auto download_answered = Clock::now() - asked;
  const size_t sent_when_answered = sent_->load();
  ASSERT_TRUE(downloaded.end) << host_->stderr_text();
  const nlohmann::json record = answer(downloaded);
  EXPECT_EQ(record["success"], false) << record;
  EXPECT_THAT(record["error"].get<std::string>(), HasSubstr("download cancelled by user"));
  Response deleted = host_->collect(*deletion);
  const auto delete_answered = Clock::now() - asked;
  ASSERT_TRUE(deleted.end) << host_->stderr_text();

  // With its input closed the program exits once its work has ended, the Vek transfers of the
  // stopped download included.
  finish_cleanly();
  const auto ended = Clock::now() - asked;
  const auto ms = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };
  EXPECT_LT(ended, kStopBound) << "download answered " << ms(download_answered)
                               << ", delete answered " << ms(delete_answered) << ", exit "
                               << ms(ended) << " after the delete was sent\n"
                               << host_->stderr_text();
  // The stopped download's transfers no longer use the link: the CAS sent less than another
  // second's worth for each of them once the download had answered.
  EXPECT_LT(sent_->load() - sent_when_answered, kVorbs * kTermBytesPerSecond);
  expect_nothing_kept();
}

}  // namespace
}  // namespace cartridge
