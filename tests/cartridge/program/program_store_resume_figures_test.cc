// The figures of a download taken up again, through the command line and a
// host against the fake hub: from its first moment, before the hub sends a
// new byte, its row goes on from the stopped download's figures (a progress
// bar fed from model-status never drops to nothing), and a download stopped
// again in that moment, however it is stopped, leaves those figures behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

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
#include "support/latch.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::kMiB;

class ProgramStoreResumeFiguresTest : public ProgramStoreResumeTest {
 protected:
  void SetUp() override {
    ProgramStoreResumeTest::SetUp();
    // As the fixture serves the Q8 weight, but a resumption (a Range request)
    // gets no answer at all, not even its status line, until the test lets
    // it go.
    hub_.route("GET", weights_path(kQ8File),
               [body = q8_body_, stall = stall_downloads_,
                resumptions = resumptions_](const test_support::RecordedRequest& req) {
                 if (req.header("range")) resumptions->wait();
                 test_support::Reply r = test_support::Reply::with_status(200, body);
                 r.serve_ranges = true;
                 if (!req.header("range") && stall->load()) r.stall_after = kStallAt;
                 return r;
               });
  }

  // A download of `spec` killed once its stage holds at least `at_least`
  // bytes of the Q8 weight and its row has counted them, of the weight's
  // total: a download killed before its first row, which knows no total yet,
  // is not the one these tests take up again.
  void kill_counted_download(const std::string& spec, uint64_t at_least) {
    auto killed = program();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(start_held_download(*killed, spec, kQ8File));
    const auto counted = [&] {
      return any_stored_row([&](nlohmann::json row) {
        return row["total_bytes"].is_number() && row["downloaded_bytes"].is_number() &&
               row["downloaded_bytes"].get<uint64_t>() >= at_least;
      });
    };
    const bool staged = test_support::eventually([&] {
      killed->wait_until([] { return false; }, std::chrono::milliseconds(5));
      return counted();
    });
    ASSERT_TRUE(staged) << "the row never counted " << at_least << " bytes:\n"
                        << killed->stderr_text();
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();
  }

  void TearDown() override {
    resumptions_->open();
    ProgramStoreResumeTest::TearDown();
  }

  std::shared_ptr<test_support::Latch> resumptions_ = std::make_shared<test_support::Latch>();
};

// A download killed halfway is taken up again while the hub holds the rest of
// the weight before its first byte. Meanwhile model-status says Downloading
// with at least the kept bytes of the total the Failed row said, so progress
// goes on from where it stood. Stopped in that moment (Ctrl-C, SIGTERM,
// kill -9), the download leaves a Failed row with the kept bytes, that total
// and the progress between them; the next download resumes from there and
// publishes the hub's bytes.
TEST_F(ProgramStoreResumeFiguresTest, AResumedDownloadsRowGoesOnFromTheStoppedOnesFigures) {
  const std::string spec = variant_spec(kQ8File);
  kill_counted_download(spec, 1 * kMiB);
  if (HasFatalFailure()) return;
  std::error_code ec;
  const uint64_t kept = fs::file_size(stage_dir() / kQ8File, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_LT(kept, q8_body_.size());

  const nlohmann::json killed = status_row(spec);
  ASSERT_EQ(killed["state"], "Failed") << killed;
  ASSERT_EQ(killed["downloaded_bytes"], kept) << killed;
  ASSERT_EQ(killed["total_bytes"], q8_body_.size()) << killed;
  ASSERT_TRUE(killed["progress"].is_number()) << killed;
  const double progress = killed["progress"].get<double>();
  ASSERT_GT(progress, 0.0) << killed;

  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::testing::Message() << "stopped by " << strsignal(signal));
    auto resumed = program();
    ASSERT_TRUE(resumed);
    const size_t asked_before = hub_.requests().size();
    auto id = resumed->request(kStoreDownloadCap, download_args(spec));
    ASSERT_TRUE(id.ok()) << id.error();
    const bool held = test_support::eventually([&] {
      resumed->wait_until([] { return false; }, std::chrono::milliseconds(5));
      return !ranges_asked(kQ8File, asked_before).empty();
    });
    ASSERT_TRUE(held) << "the download never asked for the rest:\n" << resumed->stderr_text();

    const nlohmann::json during = status_row(spec);
    EXPECT_EQ(during["state"], "Downloading") << during;
    EXPECT_GE(during["downloaded_bytes"].get<uint64_t>(), kept) << during;
    EXPECT_EQ(during["total_bytes"], killed["total_bytes"]) << during;
    ASSERT_TRUE(during["progress"].is_number()) << during;
    EXPECT_GE(during["progress"].get<double>(), progress) << during;

    ASSERT_EQ(::kill(resumed->pid(), signal), 0);
    const std::optional<test_support::ExitStatus> exit = resumed->wait_exit();
    ASSERT_TRUE(exit) << "the download did not stop:\n" << resumed->stderr_text();
    EXPECT_EQ(fs::file_size(stage_dir() / kQ8File, ec), kept) << ec.message();

    const nlohmann::json stopped = status_row(spec);
    EXPECT_EQ(stopped["state"], "Failed") << stopped;
    EXPECT_EQ(stopped["resume_available"], true) << stopped;
    EXPECT_EQ(stopped["downloaded_bytes"], kept) << stopped;
    EXPECT_EQ(stopped["total_bytes"], killed["total_bytes"]) << stopped;
    EXPECT_EQ(stopped["progress"], killed["progress"]) << stopped;
  }

  resumptions_->open();
  const size_t asked_before = hub_.requests().size();
  const test_support::ChildRun done =
      run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
  EXPECT_EQ(success_answer(done, "the download taken up again")["success"], true) << done.err;
  EXPECT_EQ(ranges_asked(kQ8File, asked_before),
            std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ8File) == q8_body_)
      << "the published weight differs from the hub's";
}

}  // namespace
}  // namespace cartridge
