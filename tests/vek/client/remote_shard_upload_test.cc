// The remote client's shard upload against a fake CAS on a local server: version 2 with its
// progress frames, the fallback to version 1 and what the client remembers of it, configured
// versions, retries, and the progress its caller sees in order (bytes sent, frames, bytes
// taken back). Back-off is recorded, never waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "cas_test_fixture.h"
#include "recording_permit.h"
#include "shard_progress_log.h"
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
using testing::ShardProgressLog;
using Lines = std::vector<std::string>;

constexpr std::string_view kV1 = "/v1/shards";
constexpr std::string_view kV2 = "/v2/shards";

// One JSON object per line, each ended by a newline. The result frame is the terminal one that
// completes the upload.
const std::string kFrames =
    "{\"type\":\"validating\",\"verified\":3,\"total\":10}\n"
    "{\"type\":\"committing\",\"stage\":\"syncing\"}\n"
    "{\"type\":\"result\"}\n";
// The same three frames as the progress log prints them, so the expected order can be compared as
// plain text.
const Lines kFrameEvents = {"Validating { verified: 3, total: 10 }",
                            "Committing { stage: Syncing }", "Result"};
// A shard of 4500 bytes in blocks of 1000: the positions before each block but the first are
// reported as sent; the last block is left to the completion report.
const Lines kSent = {"sent 1000", "sent 1000", "sent 1000", "sent 1000"};

// Joins the parts in order, so an expectation reads as the phases of an upload: bytes sent, frames
// received, bytes taken back.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes run 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37 gives 4. The
// content depends only on n, so a test can rebuild the shard to compare it with the received body.
api::SharedBytes shard_of(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return api::SharedBytes(std::move(bytes));
}

class ShardUploadTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteClient> make_client(std::optional<std::uint32_t> version = std::nullopt,
                                            bool dry_run = false) {
    config::VekConfig config;
    config.client.retry_max_attempts = 2;
    // With blocks of 1000, a shard of 4500 bytes is reported as four blocks, 4000 bytes in all,
    // before the last 500.
    config.client.upload_reporting_block_size = 1000;
    config.client.shard_api_version = version;
    ctx_ = testing::test_context(std::move(config));
    // The hook only counts the back-offs. Without the hooks the retry cases would really wait.
    auto made = RemoteClient::create(
        ctx_, server_.base_url(), std::nullopt, "s", dry_run, nullptr,
        RetryHooks{[this](std::chrono::nanoseconds) { ++sleeps_; }, [] { return 0.5; }});
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  // Each upload gives away a fresh permit, while the log it writes to stays in the fixture and can
  // be read after the permit is gone. A null log passes no callback at all.
  api::ClientResult<void> upload(RemoteClient& client, std::size_t n, ShardProgressLog* log) {
    return client.upload_shard(shard_of(n), std::make_unique<RecordingPermit>(permit_),
                               log ? log->callback() : nullptr);
  }
  // The server counts over its whole life, so tests with loops take the value before a case and
  // compare the difference.
  std::size_t count(std::string_view path) const { return server_.request_count(path); }

  HttpTestServer server_;
  runtime::VekContext ctx_;
  std::shared_ptr<PermitLog> permit_ = std::make_shared<PermitLog>();
  // Atomic, so that the hook may count from another thread than the test's.
  std::atomic<int> sleeps_{0};
};

// The caller sees four blocks of 1000 and then the three frames. The last 500 bytes do not show up
// as progress; they are covered by the permit's completion, which carries the full 4500 while its
// partial reports add up to 4000.
TEST_F(ShardUploadTest, Version2StreamsTheShardAndHandsOnEveryFrame) {
  server_.route("POST", std::string(kV2),
                [&](const RecordedRequest&) { return Reply::with_status(200, kFrames); });
  vek::testing::LogCapture logs;
  auto client = make_client();
  ShardProgressLog log;
  auto got = upload(*client, 4500, &log);
  ASSERT_TRUE(got.ok()) << got.error().to_string();

  RecordedRequest sent = server_.requests().back();
  EXPECT_EQ(sent.path, kV2);
  EXPECT_EQ(sent.header("Content-Length"), "4500");
  // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of binary bytes.
  EXPECT_TRUE(sent.body == std::string(shard_of(4500).view()));
  EXPECT_EQ(log.lines(), concat({kSent, kFrameEvents}));
  EXPECT_EQ(client->shard_api_version_in_use(), 2u);
  EXPECT_EQ(permit_->completions, (std::vector<std::pair<std::uint64_t, bool>>{{4500, true}}));
  EXPECT_EQ(permit_->partial_sum, 4000u);

  std::vector<std::string> completed;
  for (const auto& line : logs.texts(spdlog::level::debug)) {
    if (line.find("Completed upload_shard API call") != std::string::npos)
      completed.push_back(line);
  }
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_THAT(completed[0], HasSubstr("api_version=\"v2\""));
  EXPECT_THAT(completed[0], HasSubstr("result=\"sync performed\""));
}

// Both 404 and 501 mean that version 2 is absent. The shard is sent again in full to version 1,
// and a success there makes later uploads skip version 2.
TEST_F(ShardUploadTest, MissingVersion2FallsBackToVersion1AndRemembersIt) {
  for (int status : {404, 501}) {
    server_.route("POST", std::string(kV2),
                  [&](const RecordedRequest&) { return Reply::with_status(status); });
    server_.route("POST", std::string(kV1), [&](const RecordedRequest&) {
      return Reply::with_status(200, R"({"result":1})");
    });
    vek::testing::LogCapture logs;
    // A new client per status starts with nothing learned; a reused one would go straight to
    // version 1 in the second round.
    auto client = make_client();
    const std::size_t v1_before = count(kV1);
    const std::size_t v2_before = count(kV2);
    ShardProgressLog log;
    auto got = upload(*client, 4500, &log);
    ASSERT_TRUE(got.ok()) << status << ": " << got.error().to_string();
    EXPECT_EQ(count(kV2) - v2_before, 1u) << status;
    EXPECT_EQ(count(kV1) - v1_before, 1u) << status;
    EXPECT_EQ(server_.requests().back().body, std::string(shard_of(4500).view()));
    EXPECT_EQ(client->shard_api_version_in_use(), 1u);
    // The bytes version 2 reported are taken back before version 1 reports the whole shard.
    EXPECT_EQ(log.lines(), concat({kSent, {"rolled back 4000", "sent 4500", "Result"}}));

    bool fell_back = false;
    for (const auto& line : logs.texts(spdlog::level::info)) {
      // The message and the status must stand in the same line; one matching line is enough.
      fell_back |=
          line.find("V2 shard upload not available, falling back to V1") != std::string::npos &&
          line.find("status=\"" + std::to_string(status) + "\"") != std::string::npos;
    }
    EXPECT_TRUE(fell_back) << status;

    // Later uploads go to version 1 directly, with the caller's permit.
    permit_ = std::make_shared<PermitLog>();
    ShardProgressLog next;
    ASSERT_TRUE(upload(*client, 10, &next).ok());
    EXPECT_EQ(count(kV2) - v2_before, 1u);
    EXPECT_EQ(count(kV1) - v1_before, 2u);
    // Version 1 reports the shard as one piece, and with no version 2 attempt before it there is
    // nothing to take back.
    EXPECT_EQ(next.lines(), (Lines{"sent 10", "Result"}));
    EXPECT_EQ(permit_->completions, (std::vector<std::pair<std::uint64_t, bool>>{{10, true}}));
  }
}

// The error of the last version tried is the one returned, here the 403. Only an upload that
// succeeds teaches the client a version.
TEST_F(ShardUploadTest, FailedFallbackReturnsTheVersion1ErrorAndLearnsNothing) {
  server_.route("POST", std::string(kV2),
                [&](const RecordedRequest&) { return Reply::with_status(404); });
  server_.route("POST", std::string(kV1),
                [&](const RecordedRequest&) { return Reply::with_status(403); });
  auto client = make_client();
  ShardProgressLog log;
  auto got = upload(*client, 4500, &log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "Request error: HTTP status client error (403 Forbidden), "
            "domain: " +
                server_.base_url() + "/v1/shards");
  // The rollback comes even though version 1 then fails, and that failure adds no sent line, so
  // the caller's total ends at zero.
  EXPECT_EQ(log.lines(), concat({kSent, {"rolled back 4000"}}));
  EXPECT_EQ(client->shard_api_version_in_use(), 0u);
  // The next upload asks version 2 again.
  ASSERT_FALSE(upload(*client, 10, nullptr).ok());
  // Each of the two uploads asked version 2 first and then version 1.
  EXPECT_EQ(count(kV2), 2u);
  EXPECT_EQ(count(kV1), 2u);
}

TEST_F(ShardUploadTest, ConfiguredVersionIsUsedAsGivenAndNothingIsLearned) {
  server_.route("POST", std::string(kV2),
                [&](const RecordedRequest&) { return Reply::with_status(404); });
  server_.route("POST", std::string(kV1),
                [&](const RecordedRequest&) { return Reply::with_status(200, R"({"result":0})"); });
  struct Case {
    std::uint32_t version;
    std::size_t v1_requests;
    std::size_t v2_requests;
    std::string error;  // empty: success
  };
  // A configured 0 sends one version 2 request and, like 2, does not fall back on its 404. Version
  // 3 is refused before anything is sent.
  const Case cases[] = {
      {0, 0, 1,
       "Request error: HTTP status client error (404 Not Found), domain: " + server_.base_url() +
           "/v2/shards"},
      {2, 0, 1,
       "Request error: HTTP status client error (404 Not Found), domain: " + server_.base_url() +
           "/v2/shards"},
      {1, 1, 0, ""},
      {3, 0, 0, "Internal error: unsupported shard upload API version: 3"},
  };
  for (const Case& c : cases) {
    auto client = make_client(c.version);
    const std::size_t v1_before = count(kV1);
    const std::size_t v2_before = count(kV2);
    auto got = upload(*client, 100, nullptr);
    // Success is mapped to an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(got.ok() ? std::string() : got.error().to_string(), c.error) << c.version;
    EXPECT_EQ(count(kV1) - v1_before, c.v1_requests) << c.version;
    EXPECT_EQ(count(kV2) - v2_before, c.v2_requests) << c.version;
    EXPECT_EQ(client->shard_api_version_in_use(), 0u) << c.version;
  }
}

TEST_F(ShardUploadTest, Version2FailuresOtherThanMissingAreReturnedAndRolledBack) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::string error;
    Lines events;
  };
  // Only the 500 is retried, giving three requests. An error frame without a retryable field
  // counts as final, and so does a stream that ends before a result or error frame, although both
  // come with status 200.
  const Case cases[] = {
      {"server error until the retries run out",
       {Reply::with_status(500)},
       3,
       "Request error: HTTP status server error (500 Internal Server Error), domain: " +
           server_.base_url() + "/v2/shards",
       {}},
      {"fatal error frame",
       {Reply::with_status(200,
                           "{\"type\":\"validating\",\"verified\":1,\"total\":2}\n"
                           "{\"type\":\"error\",\"message\":\"shard rejected\"}\n")},
       1,
       "shard rejected",
       {"Validating { verified: 1, total: 2 }",
        "Error { message: \"shard rejected\", retryable: false }"}},
      {"stream without terminal frame",
       {Reply::with_status(200, "{\"type\":\"validating\",\"verified\":1,\"total\":2}\n")},
       1,
       "Invalid response: shard upload stream ended without a terminal done or error frame",
       {"Validating { verified: 1, total: 2 }"}},
  };
  for (const Case& c : cases) {
    server_.script("POST", std::string(kV2), c.replies);
    // Version 1 would accept the shard, so a wrong fallback would show up as a success and in its
    // request count.
    server_.route("POST", std::string(kV1), [&](const RecordedRequest&) {
      return Reply::with_status(200, R"({"result":1})");
    });
    auto client = make_client();
    // A new log keeps this case's permit completions apart from those of earlier uploads.
    permit_ = std::make_shared<PermitLog>();
    sleeps_ = 0;
    const std::size_t v1_before = count(kV1);
    const std::size_t v2_before = count(kV2);
    ShardProgressLog log;
    auto got = upload(*client, 4500, &log);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
    EXPECT_EQ(count(kV2) - v2_before, c.attempts) << c.name;
    EXPECT_EQ(count(kV1) - v1_before, 0u) << c.name;
    EXPECT_EQ(sleeps_, static_cast<int>(c.attempts) - 1) << c.name;
    // Resent bytes are not reported again; all that was reported is taken back once.
    EXPECT_EQ(log.lines(), concat({kSent, c.events, {"rolled back 4000"}})) << c.name;
    // However many attempts were made, the permit is completed once, with 0 bytes and marked as
    // failed.
    EXPECT_EQ(permit_->completions, (std::vector<std::pair<std::uint64_t, bool>>{{0, false}}))
        << c.name;
    EXPECT_EQ(client->shard_api_version_in_use(), 0u) << c.name;

    // Nothing was learned: the next upload tries version 2 again, and without a callback
    // nothing is reported.
    server_.script("POST", std::string(kV2), {Reply::with_status(200, kFrames)});
    ASSERT_TRUE(upload(*client, 4500, nullptr).ok()) << c.name;
    EXPECT_EQ(count(kV2) - v2_before, c.attempts + 1) << c.name;
    // The successful upload after the failure is what makes the client remember version 2.
    EXPECT_EQ(client->shard_api_version_in_use(), 2u) << c.name;
  }
}

// An error frame marked retryable and a connection lost while reading the answer both lead to a
// second request. The bytes sent are reported only once over the two attempts, whereas frames are
// passed on as they arrive.
TEST_F(ShardUploadTest, Version2RepeatsAttemptsThatMaySucceed) {
  Reply dropped = Reply::with_status(200, kFrames);
  // Ten bytes are less than the first line of the frames, so no complete frame reaches the caller
  // from this attempt.
  dropped.drop_after = 10;
  struct Case {
    std::string name;
    Reply first;
    Lines first_events;
  };
  const Case cases[] = {
      {"retryable error frame",
       Reply::with_status(200, "{\"type\":\"error\",\"message\":\"busy\",\"retryable\":true}\n"),
       {"Error { message: \"busy\", retryable: true }"}},
      {"connection dropped in the body", dropped, {}},
  };
  for (const Case& c : cases) {
    server_.script("POST", std::string(kV2), {c.first, Reply::with_status(200, kFrames)});
    auto client = make_client();
    sleeps_ = 0;
    const std::size_t v2_before = count(kV2);
    ShardProgressLog log;
    auto got = upload(*client, 4500, &log);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(count(kV2) - v2_before, 2u) << c.name;
    EXPECT_EQ(sleeps_, 1) << c.name;
    EXPECT_EQ(log.lines(), concat({kSent, c.first_events, kFrameEvents})) << c.name;
  }
}

// Version 1 reports the bytes only after an accepted answer: with an out-of-range result the body
// is sent three times, yet the caller sees no progress. Results 1 and 0 are both successes and
// differ only in the logged text.
TEST_F(ShardUploadTest, Version1AnswersAndTheirProgress) {
  struct Case {
    std::string name;
    std::string answer;
    std::size_t size;
    std::size_t attempts;
    std::string error;
    Lines lines;
    std::string logged_result;
  };
  const Case cases[] = {
      {"sync performed", R"({"result":1})", 300, 1, "", {"sent 300", "Result"}, "sync performed"},
      {"already stored", R"({"result":0})", 300, 1, "", {"sent 300", "Result"}, "exists"},
      {"empty shard", R"({"result":1})", 0, 1, "", {"sent 0", "Result"}, "sync performed"},
      {"result out of range",
       R"({"result":2})",
       300,
       3,
       "Request error: error decoding response body, domain: " + server_.base_url() + "/v1/shards",
       {},
       ""},
  };
  for (const Case& c : cases) {
    server_.route("POST", std::string(kV1),
                  [&](const RecordedRequest&) { return Reply::with_status(200, c.answer); });
    vek::testing::LogCapture logs;
    // Pinned to version 1, so no version 2 attempt adds lines to the progress.
    auto client = make_client(1);
    const std::size_t before = count(kV1);
    ShardProgressLog log;
    auto got = upload(*client, c.size, &log);
    EXPECT_EQ(got.ok() ? std::string() : got.error().to_string(), c.error) << c.name;
    EXPECT_EQ(count(kV1) - before, c.attempts) << c.name;
    EXPECT_EQ(server_.requests().back().body, std::string(shard_of(c.size).view())) << c.name;
    EXPECT_EQ(log.lines(), c.lines) << c.name;
    // Failed cases have no completion line to look for.
    if (c.logged_result.empty()) continue;
    bool completed = false;
    for (const auto& line : logs.texts(spdlog::level::debug)) {
      completed |= line.find("Completed upload_shard API call") != std::string::npos &&
                   line.find("result=\"" + c.logged_result + "\"") != std::string::npos;
    }
    EXPECT_TRUE(completed) << c.name;
  }
}

// A dry run succeeds without a request, progress, a permit completion or an API call in the log.
// An endpoint that cannot be parsed is accepted at creation and turns into a ParseError when the
// upload is tried.
TEST_F(ShardUploadTest, DryRunAndBadEndpointSendNothing) {
  vek::testing::LogCapture logs;
  ShardProgressLog log;
  ASSERT_TRUE(upload(*make_client(std::nullopt, /*dry_run=*/true), 700, &log).ok());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(permit_->completions.empty());
  for (const auto& line : logs.texts(spdlog::level::debug)) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("upload_shard API call")));
  }

  // Replaces the context made by make_client with a default one, since this client is created
  // directly with its own endpoint.
  ctx_ = testing::test_context();
  auto client = RemoteClient::create(ctx_, "no url", std::nullopt, "s", false, nullptr);
  ASSERT_TRUE(client.ok());
  auto got = (*client)->upload_shard(shard_of(10), std::make_unique<RecordingPermit>(permit_),
                                     log.callback());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<ClientError::ParseError>()) << got.error().debug();
  // The same progress log served both uploads, so it must still be empty after the second one.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ((*client)->shard_api_version_in_use(), 0u);
}

}  // namespace
}  // namespace vek::client
