// The retry loop of one CAS call against a local server, with the sleeper and
// the random factor injected: which outcomes are retried, how often, what is
// slept, and what the connection permit is told.
#include "vek/client/retry_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <future>
#include <stop_token>
#include <vector>

#include "cas_test_fixture.h"
#include "fake_clock.h"
#include "recording_permit.h"
#include "support/eventually.h"
#include "vek/client/auth_middleware.h"
#include "vek/client/cas_middlewares.h"
#include "vek/runtime/log_capture.h"

namespace vek::client {
namespace {

using namespace std::chrono_literals;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own server, a base client and records of what the loop did. The wrappers
// made here hold a pointer to the fixture for their sleeper, so a call must have ended before the
// fixture goes away.
class RetryWrapperTest : public ::testing::Test {
 protected:
  RetryWrapperTest() {
    auto c = http::Client::create(http::ClientOptions::defaults());
    EXPECT_TRUE(c.ok());
    base_ = BaseClient{std::make_shared<const http::Client>(std::move(c).value()), nullptr};
  }

  // Attempts 2 retries, base 3 s, cap 360 s; sleeps recorded, jitter 0.5.
  RetryWrapper wrapper(uint64_t max_attempts = 2) {
    RetryWrapper w(max_attempts, 3s, 360s, "cas::test");
    w.with_sleeper([this](std::chrono::nanoseconds d) { slept.push_back(d); });
    w.with_random([] { return 0.5; });
    return w;
  }
  // Only the logging middleware is in the chain, so no attempt can fail on authentication.
  ClientWithMiddleware plain() {
    return ClientWithMiddleware(base_, {std::make_shared<LoggingMiddleware>()});
  }

  // The wrapper is taken by value and used up by the call, so each run needs a new one. The last
  // lambda hands back the status of whatever response gets through the judgement, which lets tests
  // see that a 304 counts as success.
  common::Result<int, ClientError> run(RetryWrapper w, const ClientWithMiddleware& client,
                                       const std::string& url) {
    return std::move(w).run_and_process<int>(
        client,
        [&] {
          // The request is built anew for each attempt, so this counts attempts, including those
          // that never reach the server.
          ++made;
          return http::Request("GET", url);
        },
        [](http::Response r) -> common::Result<int, RetryableRequestError> { return r.status(); });
  }

  HttpTestServer server;
  BaseClient base_;
  std::vector<std::chrono::nanoseconds> slept;
  int made = 0;
};

TEST_F(RetryWrapperTest, StatusesAreRetriedOrNotByTheirSwitches) {
  struct Case {
    int status;
    std::function<void(RetryWrapper&)> set;
    int want_attempts;
    bool want_ok;
  };
  auto none = [](RetryWrapper&) {};
  // With two retries allowed, a retryable status is tried three times. The switches work in both
  // directions: 403 goes from one attempt to three, and 429 from three to one.
  const Case cases[] = {
      {200, none, 1, true},
      {304, none, 1, true},
      {503, none, 3, false},
      {500, none, 3, false},
      {408, none, 3, false},
      {429, none, 3, false},
      {429, [](RetryWrapper& w) { w.no_retry_on_429(); }, 1, false},
      {403, none, 1, false},
      {403, [](RetryWrapper& w) { w.retry_on_403(); }, 3, false},
      {501, none, 1, false},
      {400, none, 1, false},
      {404, [](RetryWrapper& w) { w.expected_404(); }, 1, false},
      {416, [](RetryWrapper& w) { w.expected_416(); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A script with a single reply answers every attempt of the case with that status.
    server.script("GET", "/s", {Reply::with_status(c.status)});
    made = 0;
    slept.clear();
    RetryWrapper w = wrapper();
    c.set(w);
    auto result = run(std::move(w), plain(), server.base_url() + "/s?sig=x");
    EXPECT_EQ(made, c.want_attempts);
    // Sleeps lie between attempts, so there is one fewer of them and none follows the last
    // failure.
    EXPECT_EQ(slept.size(), static_cast<size_t>(c.want_attempts - 1));
    ASSERT_EQ(result.ok(), c.want_ok);
    if (result.ok()) {
      EXPECT_EQ(result.value(), c.status);
    } else {
      const auto* request = result.error().get_if<ClientError::RequestError>();
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(result.error().status(), c.status);
      // The URL was sent with a query, but the error names it without one, which keeps the query
      // value out of messages.
      EXPECT_EQ(request->domain, server.base_url() + "/s");
    }
  }
}

TEST_F(RetryWrapperTest, RetriesUntilSuccessSleepingJitteredGrowingDelays) {
  vek::testing::LogCapture logs;
  server.script("GET", "/s",
                {Reply::with_status(503), Reply::with_status(500), Reply::with_status(200)});
  auto result = run(wrapper(5), plain(), server.base_url() + "/s");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 200);
  EXPECT_EQ(made, 3);
  // Base 3 s gives delays of 3 s and 9 s, and the fixed factor 0.5 halves them. The third attempt
  // succeeds, so the remaining retries allowed leave no trace.
  EXPECT_THAT(slept, ElementsAre(1500ms, 4500ms));
  // Every attempt carries the call's API tag to the logging middleware.
  int tagged = 0;
  for (const auto& line : logs.texts(spdlog::level::info)) {
    if (line.find("Received CAS response") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("api=\"cas::test\""));
      ++tagged;
    }
  }
  // The two failed attempts are logged as responses too, hence three lines and not one.
  EXPECT_EQ(tagged, 3);
  // The number in the message counts retries, so the third attempt is retry 2.
  EXPECT_THAT(logs.texts(spdlog::level::info).back(),
              HasSubstr("Request Success: cas::test api call succeeded (request id , retry 2)."));
}

TEST_F(RetryWrapperTest, ExhaustedRetriesEndWithTheLastErrorAndTheAbortLine) {
  vek::testing::LogCapture logs;
  server.script("GET", "/s", {Reply::with_status(503)});
  auto result = run(wrapper(0), plain(), server.base_url() + "/s");
  ASSERT_FALSE(result.ok());
  // Zero retries still means one attempt.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(slept.empty());
  auto errors = logs.texts(spdlog::level::err);
  // The abort is the only line at error level; the retryable 503 itself must not add another.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "No more retries; aborting: " + result.error().to_string());
  auto infos = logs.texts(spdlog::level::info);
  ASSERT_FALSE(infos.empty());
  EXPECT_THAT(infos[0], HasSubstr("Retry strategy"));
  EXPECT_THAT(infos[0], HasSubstr("max_attempts: 0"));
  EXPECT_THAT(infos[0], HasSubstr("has_connection_permit: false"));
}

TEST_F(RetryWrapperTest, ARefusedConnectionIsRetriedAndLoggedPerAttempt) {
  vek::testing::LogCapture logs;
  // The port is read while the server still runs; once it has stopped, connecting to that port is
  // refused.
  auto port = server.port();
  server.stop();
  auto result = run(wrapper(2), plain(), "http://127.0.0.1:" + std::to_string(port) + "/s");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(made, 3);
  EXPECT_EQ(slept.size(), 2u);
  // No response arrived, so the failure comes as a middleware error with no status, unlike the
  // request error that a bad status gives.
  const auto* middleware = result.error().get_if<ClientError::RequestMiddlewareError>();
  ASSERT_NE(middleware, nullptr);
  // The HTTP client's failure keeps its kind inside the middleware error.
  ASSERT_NE(middleware->error.request_failure(), nullptr);
  EXPECT_EQ(middleware->error.request_failure()->kind, api::RequestFailure::Kind::kConnect);
  EXPECT_EQ(result.error().status(), std::nullopt);
  std::vector<std::string> attempts;
  for (const auto& line : logs.texts(spdlog::level::info)) {
    auto at = line.find("Connection attempt ");
    // The searched text is 19 characters long, and the three after it hold the attempt and the
    // limit. This works only while both are single digits.
    if (at != std::string::npos) attempts.push_back(line.substr(at + 19, 3));
  }
  // The attempt is counted from one but the limit counts retries, so the last of three attempts
  // reads 3/2.
  EXPECT_THAT(attempts, ElementsAre("1/2", "2/2", "3/2"));
}

TEST_F(RetryWrapperTest, AnAuthenticationFailureEndsTheCallAtOnce) {
  auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 3600);
  // The refresh fails inside the authentication middleware, before anything is sent.
  refresher->fail = true;
  ClientWithMiddleware client(
      base_, {std::make_shared<AuthMiddleware>(AuthConfig{"", 0, refresher}, testing::fixed_now),
              std::make_shared<LoggingMiddleware>()});
  server.script("GET", "/s", {Reply::with_status(200)});
  auto result = run(wrapper(5), client, server.base_url() + "/s");
  ASSERT_FALSE(result.ok());
  // The request was built once but the server saw none, and none of the five retries allowed was
  // used.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(slept.empty());
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_THAT(result.error().to_string(),
              StartsWith("Request middleware error: Auth error: Token refresh failed: "));
}

TEST_F(RetryWrapperTest, ExtractJsonRetriesABodyThatDoesNotParse) {
  server.script("GET", "/j", {Reply::with_status(200, "{not json"), Reply::with_status(200, "42")});
  auto parse = [](std::string_view body) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // The number must fill the whole body, so trailing characters are refused as well as text that
    // does not begin with a digit. An empty optional is how the parser reports a bad body.
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return v;
  };
  auto result = wrapper(3).run_and_extract_json<int>(
      plain(), [&] { return http::Request("GET", server.base_url() + "/j"); }, parse);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result.value(), 42);
  // The unparsable 200 costs one retry with its back-off, just as a failing status would.
  EXPECT_EQ(slept.size(), 1u);
}

// Without a sleeper of its own the wrapper really sleeps between attempts, and a stop ends
// that sleep: the call's attempt then refuses to send, so the call ends at once instead of
// after the minute of back-off.
TEST_F(RetryWrapperTest, AStopEndsTheSleepBeforeTheNextAttempt) {
  server.script("GET", "/s", {Reply::with_status(503)});
  std::stop_source stop;
  // Base and cap are both 60 s, so with the factor 0.99 the first sleep would last about 59.4 s if
  // nothing ended it.
  RetryWrapper w(5, 60s, 60s, "cas::test");
  w.with_random([] { return 0.99; }).with_stop(stop.get_token());
  const ClientWithMiddleware client = plain();
  const std::string url = server.base_url() + "/s";
  // The lambda borrows the locals above by reference. They are declared before the future, whose
  // destructor waits for the thread, so they outlive the call even when an assertion leaves the
  // test early.
  auto call = std::async(std::launch::async, [&] {
    return std::move(w).run_with_send<int>(
        [&](const RequestExtensions& extensions) -> SendResult {
          // The callback checks the stop itself and answers with a middleware error, which is
          // fatal, so the remaining retries are not used.
          if (stop.stop_requested()) {
            return common::err(SendError::from_middleware(ClientError::other("stopped")));
          }
          return client.send(http::Request("GET", url), extensions);
        },
        [](http::Response r) -> common::Result<int, RetryableRequestError> { return r.status(); });
  });
  // Stopping before the first request has arrived would test the refusal to send and not the
  // sleep.
  ASSERT_TRUE(test_support::eventually([&] { return server.requests().size() == 1; }));
  stop.request_stop();
  ASSERT_TRUE(
      test_support::eventually([&] { return call.wait_for(0s) == std::future_status::ready; }));
  auto result = call.get();
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().to_string(), HasSubstr("stopped"));
  // Still one request: the attempt after the sleep ended without reaching the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A stop abandons the attempt under way, whether its answer has not come yet or its JSON body
// is still arriving: the call ends with that attempt's failure, tries no other, and tells the
// permit nothing of a transfer that was abandoned rather than refused.
TEST_F(RetryWrapperTest, AStopAbandonsTheAttemptUnderWay) {
  Reply held = Reply::with_status(200, "42");
  held.delay = HttpTestServer::kMaxWait;
  // The body has 100,002 bytes and is sent at 1000 a second, so it would take about 100 seconds to
  // arrive.
  Reply slow = Reply::with_status(200, std::string(100'000, ' ') + "42");
  slow.bytes_per_second = 1000;
  const std::pair<const char*, Reply> cases[] = {{"waiting for the answer", held},
                                                 {"reading the body", slow}};
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    // A server for each case starts the request count at zero.
    HttpTestServer local;
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    Reply answer = reply;
    answer.sent = sent;
    local.script("GET", "/j", {answer});
    auto permits = std::make_shared<testing::PermitLog>();
    std::stop_source stop;
    RetryWrapper w = wrapper(5);
    w.with_stop(stop.get_token())
        .with_connection_permit(std::make_unique<testing::RecordingPermit>(permits), std::nullopt);
    const ClientWithMiddleware client = plain();
    const std::string url = local.base_url() + "/j";
    auto call = std::async(std::launch::async, [&] {
      // This parser accepts whatever it is given, so a failed result can only come from the stop
      // and not from the body.
      return std::move(w).run_and_extract_json<int>(
          client, [&] { return http::Request("GET", url); },
          [](std::string_view) -> std::optional<int> { return 42; });
    });
    // The held case is ready once its request has arrived. The slow case must also have sent some
    // of its body, or the stop could come before reading began.
    ASSERT_TRUE(test_support::eventually(
        [&] { return local.request_count("/j") == 1 && (reply.delay.count() > 0 || *sent > 0); }));
    stop.request_stop();
    ASSERT_TRUE(
        test_support::eventually([&] { return call.wait_for(0s) == std::future_status::ready; }));
    EXPECT_FALSE(call.get().ok());
    EXPECT_EQ(local.request_count("/j"), 1u);
    // Five retries were allowed, so an empty list shows that the stop prevented even the first
    // back-off.
    EXPECT_TRUE(slept.empty());
    std::lock_guard lock(permits->mu);
    EXPECT_EQ(permits->retryable_failures, 0);
    EXPECT_THAT(permits->completions, ::testing::IsEmpty());
  }
}

// The permit is reported once at the end, with the hint or the Content-Length.
class RetryPermitTest : public RetryWrapperTest {
 protected:
  // Uses a fake clock and runs each task handed to it on the calling thread at once, so the
  // reports are already counted when a test reads the statistics.
  std::shared_ptr<AdaptiveConcurrencyController> controller() {
    auto config = std::make_shared<config::VekConfig>();
    config->client.ac_logging_interval_ms = 1'000'000;
    auto c = AdaptiveConcurrencyController::create(
        config, "download", 2, 1, 8, 0, 1,
        {std::make_shared<testing::FakeClock>(), [](std::function<void()> t) { t(); }});
    EXPECT_TRUE(c.ok());
    return c.value();
  }
};

TEST_F(RetryPermitTest, OutcomesReachTheControllerOnce) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::optional<uint64_t> hint;
    bool want_ok;
    uint64_t want_bytes;
  };
  // A hint wins over the real length: the first case answers with four bytes but reports 1000.
  // Without a hint the six bytes of the body are counted. Failures report zero even though they
  // were hinted.
  const Case cases[] = {
      {"success after a retry, hinted",
       {Reply::with_status(503), Reply::with_status(200, "abcd")},
       1000,
       true,
       1000},
      {"success, content length", {Reply::with_status(200, "abcdef")}, std::nullopt, true, 6},
      {"fatal", {Reply::with_status(404)}, 1000, false, 0},
      {"exhausted", {Reply::with_status(503)}, 1000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("GET", "/p", c.replies);
    // A new controller for each case keeps the bytes and the ratio of one case out of the next.
    auto ctl = controller();
    auto permit = ctl->acquire_connection_permit();
    ASSERT_TRUE(permit.ok());
    EXPECT_EQ(ctl->semaphore()->active_permits(), 1u);
    // One retry is allowed, enough for the first case to succeed and for the last to run out after
    // two attempts.
    RetryWrapper w = wrapper(1);
    // The wrapper takes over the permit, so it is the end of the run that brings the active count
    // back from one to zero.
    w.with_connection_permit(std::move(permit).value(), c.hint);
    auto result = run(std::move(w), plain(), server.base_url() + "/p");
    EXPECT_EQ(result.ok(), c.want_ok);
    EXPECT_EQ(ctl->semaphore()->active_permits(), 0u);
    auto stats = ctl->stats();
    EXPECT_EQ(stats.observed_bytes, c.want_bytes);
    // Only a success report carries bytes; a second report would add them again.
    EXPECT_EQ(stats.success_ratio >= 1.0, c.want_ok && c.replies.size() == 1);
  }
}

}  // namespace
}  // namespace vek::client
