// The remote client's vorb upload against a fake CAS on a local server: the route and body,
// the answer, dry runs, which failures are retried, and progress that counts a resent byte
// once. Back-off is recorded, never waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "cas_test_fixture.h"
#include "recording_permit.h"
#include "vek/client/remote_client.h"
#include "vek/runtime/log_capture.h"

namespace vek::client {
namespace {

using api::ClientError;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::HasSubstr;

using testing::PermitLog;
using testing::RecordingPermit;

// Builds the same object for the same length each time, so a test can call it again to get the
// body it expects the server to have received. Byte i is i * 13 cut to eight bits, so index 20
// holds 260 - 256 = 4. The pattern repeats only after 256 bytes, so blocks of 1000 sent in the
// wrong order would change the body.
api::SerializedVorbObject vorb_of(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  // The hash is fixed rather than computed from the bytes. Its four words of sixteen hex digits
  // spell the 64 letters in path_, so the two must change together.
  core::DataHash hash({0xaaaaaaaaaaaaaaaaull, 0xaaaaaaaaaaaaaaaaull, 0xaaaaaaaaaaaaaaaaull,
                       0xaaaaaaaaaaaaaaaaull});
  return api::SerializedVorbObject{hash, api::SharedBytes(std::move(bytes)), 3, true};
}

class VorbUploadTest : public ::testing::Test {
 protected:
  // The context is kept in ctx_, so a second call replaces the one from the first. A failed
  // creation is only noted by EXPECT_TRUE, because the ASSERT macros cannot be used in a function
  // that returns a value.
  std::shared_ptr<RemoteClient> make_client(bool dry_run = false) {
    config::VekConfig config;
    // Two retries follow the first attempt, so a failure that stays retryable reaches the server
    // three times.
    config.client.retry_max_attempts = 2;
    config.client.upload_reporting_block_size = 1000;
    ctx_ = testing::test_context(std::move(config));
    // The first hook stands in for sleeping and returns at once; the second fixes the jitter
    // factor at 0.5, so no run depends on chance.
    auto made = RemoteClient::create(ctx_, server_.base_url(), std::nullopt, "s", dry_run, nullptr,
                                     RetryHooks{[](std::chrono::nanoseconds) {}, [] { return 0.5; }});
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  // Adds up the progress deltas under mu_, and nothing resets the sum between uploads. The permit
  // handed over writes to the log permit_ points to at this moment, so a test wanting a fresh log
  // must replace permit_ before calling.
  api::ClientResult<std::uint64_t> upload(RemoteClient& client, std::size_t n) {
    auto progress =
        std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
            [this](std::uint64_t delta, std::uint64_t, std::uint64_t total) {
              std::lock_guard lock(mu_);
              progress_sum_ += delta;
              last_total_ = total;
            });
    return client.upload_vorb("default", vorb_of(n), progress,
                              std::make_unique<RecordingPermit>(permit_));
  }

  const std::string path_ = "/v1/vorbs/default/" + std::string(64, 'a');
  HttpTestServer server_;
  runtime::VekContext ctx_;
  std::shared_ptr<PermitLog> permit_ = std::make_shared<PermitLog>();
  std::mutex mu_;
  std::uint64_t progress_sum_ = 0;
  std::uint64_t last_total_ = 0;
};

TEST_F(VorbUploadTest, PostsTheWholeVorbUnderItsKeyAndAnswersItsLength) {
  // Whether the server already had the vorb changes only the logged result; the caller gets the
  // full length in both rounds.
  for (bool inserted : {true, false}) {
    server_.route("POST", path_, [&](const RecordedRequest&) {
      return Reply::with_status(200, inserted ? R"({"was_inserted":true})"
                                              : R"({"was_inserted":false})");
    });
    permit_ = std::make_shared<PermitLog>();
    vek::testing::LogCapture log;
    auto client = make_client();
    auto got = upload(*client, 4500);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, 4500u);
    // The server is shared by both rounds, so the last recorded request is the one belonging to
    // this round.
    RecordedRequest sent = server_.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Length"), "4500");
    api::SerializedVorbObject want = vorb_of(4500);
    EXPECT_TRUE(sent.body == std::string(want.bytes.view()));
    // One successful completion carrying the full 4500 bytes is expected, not one per block.
    EXPECT_EQ(permit_->completions, (std::vector<std::pair<std::uint64_t, bool>>{{4500, true}}));

    std::vector<std::string> completions;
    for (const auto& line : log.texts(spdlog::level::debug)) {
      if (line.find("Completed upload_vorb API call") != std::string::npos) {
        completions.push_back(line);
      }
    }
    // Exactly one line per call, so a line logged for each attempt or block would fail here.
    ASSERT_EQ(completions.size(), 1u);
    if (inserted) {
      EXPECT_THAT(completions[0], HasSubstr("result=\"inserted\""));
      EXPECT_THAT(completions[0], HasSubstr("size=\"4500\""));
    } else {
      EXPECT_THAT(completions[0], HasSubstr("result=\"not_inserted\""));
      EXPECT_THAT(completions[0], ::testing::Not(HasSubstr("size=")));
    }
  }
}

TEST_F(VorbUploadTest, DryRunSendsNothing) {
  vek::testing::LogCapture log;
  // No route is set up, yet the call succeeds with the length, as a real upload would.
  auto got = upload(*make_client(/*dry_run=*/true), 700);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 700u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(permit_->completions.empty());
  bool inserted = false;
  for (const auto& line : log.texts(spdlog::level::debug)) {
    // Both texts must stand on the same line. A dry run logs its result as inserted although no
    // server was asked.
    inserted |= line.find("Completed upload_vorb API call") != std::string::npos &&
                line.find("result=\"inserted\"") != std::string::npos;
  }
  EXPECT_TRUE(inserted);
}

TEST_F(VorbUploadTest, FailuresAreRetriedOrFinalByKind) {
  struct Case {
    Reply reply;
    size_t attempts;
  };
  // Three attempts mean one send and two retries. A 200 whose body cannot be used is retried like
  // a 500, and a number where the boolean belongs counts as such a body.
  const Case cases[] = {
      {Reply::with_status(500), 3},
      {Reply::with_status(403), 1},
      {Reply::with_status(404), 1},
      {Reply::with_status(200, "not json"), 3},
      {Reply::with_status(200, R"({"was_inserted":1})"), 3},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    server_.route("POST", path_, [&](const RecordedRequest&) { return c.reply; });
    // The server's count runs on across the cases, so each case checks the difference from here.
    size_t before = server_.request_count(path_);
    permit_ = std::make_shared<PermitLog>();
    auto got = upload(*client, 100);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is<ClientError::RequestError>()) << got.error().debug();
    EXPECT_EQ(server_.request_count(path_) - before, c.attempts);
    // The permit hears of a start for each attempt but of only one completion for the whole call,
    // with zero bytes and a failure.
    EXPECT_EQ(permit_->starts, static_cast<int>(c.attempts));
    EXPECT_EQ(permit_->completions, (std::vector<std::pair<std::uint64_t, bool>>{{0, false}}));
  }
}

TEST_F(VorbUploadTest, BytesResentByARetryAreReportedOnce) {
  server_.script("POST", path_,
                 {Reply::with_status(503), Reply::with_status(200, R"({"was_inserted":true})")});
  auto got = upload(*make_client(), 4500);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // Two requests prove that the retry took place; without it the sums below would say nothing
  // about resent bytes.
  EXPECT_EQ(server_.request_count(path_), 2u);
  std::lock_guard lock(mu_);
  // Blocks of 1000: the positions before each block but the first are reported; the last
  // block is left to the completion report.
  EXPECT_EQ(progress_sum_, 4000u);
  // The total stays the vorb's length and does not grow to 9000 with the second send.
  EXPECT_EQ(last_total_, 4500u);
  std::lock_guard plock(permit_->mu);
  EXPECT_EQ(permit_->partial_sum, 4000u);
}

// A caller without an upload permit still gets its upload and its progress.
TEST_F(VorbUploadTest, UploadWithoutAPermitStillPostsAndReportsProgress) {
  server_.route("POST", path_, [](const RecordedRequest&) {
    return Reply::with_status(200, R"({"was_inserted":true})");
  });
  auto client = make_client();
  auto progress =
      std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
          [this](std::uint64_t delta, std::uint64_t, std::uint64_t) {
            std::lock_guard lock(mu_);
            progress_sum_ += delta;
          });
  // The null permit is the point here, so the call goes to the client directly instead of through
  // upload(), which makes one.
  auto got = client->upload_vorb("default", vorb_of(2500), progress, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, 2500u);
  ASSERT_EQ(server_.request_count(path_), 1u);
  EXPECT_TRUE(server_.requests().back().body == std::string(vorb_of(2500).bytes.view()));
  std::lock_guard lock(mu_);
  // Blocks start at 0, 1000 and 2000, so the reported position ends at 2000 and the last 500 bytes
  // are left out.
  EXPECT_EQ(progress_sum_, 2000u);
}

TEST_F(VorbUploadTest, EndpointThatIsNoUrlSendsNothing) {
  config::VekConfig config;
  ctx_ = testing::test_context(std::move(config));
  auto client = RemoteClient::create(ctx_, "no url", std::nullopt, "s", false, nullptr);
  // Creation accepts an endpoint that is no URL; the parse error appears only when an upload needs
  // the address, and the permit then sees no completion.
  ASSERT_TRUE(client.ok());
  auto got = (*client)->upload_vorb("default", vorb_of(10), nullptr,
                                    std::make_unique<RecordingPermit>(permit_));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<ClientError::ParseError>());
  EXPECT_TRUE(permit_->completions.empty());
}

}  // namespace
}  // namespace vek::client
