/*
 * Checks the retry layer around the HTTP client: which outcomes are retried, how long each wait
 * may be and what the caller gets back. Loop tests pass retry_request a RecordingHooks, so waits,
 * random draws and log lines are recorded instead of carried out and then compared with expected
 * lists. Most answers come from a scripted local server; a refused port and a raw responder supply
 * failures that happen before an HTTP answer exists. Header parsing, backoff and jitter are also
 * tested on their own, and the last test runs the real sleeper.
 */
#include "http/net_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "support/http_test_server.h"
#include "support/raw_http_responder.h"

namespace net_retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test_support::HttpTestServer;
using test_support::Reply;

// In order: first backoff, longest backoff, longest delay accepted from a server, and the number
// of attempts counting the first. A run that keeps failing therefore sends 4 requests and waits 3
// times.
constexpr RetryPolicy kMetadata{250ms, 10s, 30s, 4};

// Hooks that wait for nothing and record what the loop asked for. Each draw
// answers half of its maximum, so every wait is predictable.
struct RecordingHooks {
  // Gets an entry for a wait of 0 ms too, so its size is the number of waits.
  std::vector<milliseconds> sleeps;
  // Each value is the delay in milliseconds before jitter. A zero delay leaves no entry because
  // nothing is drawn for it.
  std::vector<uint64_t> draw_maxima;
  std::vector<std::string> lines;
  // Makes the sleep hook report an interrupted wait, which the loop turns into a Cancelled error.
  bool stop_on_sleep = false;

  // The hooks capture this, so the recorder must stay alive and in place for as long as they are
  // used.
  RetryHooks hooks() {
    return RetryHooks{[this](milliseconds wait, std::stop_token) {
                        sleeps.push_back(wait);
                        // True means the wait ran to its end, false that a stop cut it short; the
                        // real sleeper answers the same way.
                        return !stop_on_sleep;
                      },
                      [this](uint64_t max) {
                        draw_maxima.push_back(max);
                        return max / 2;
                      },
                      [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

// GoogleTest builds a new fixture for each test, so scripts, request counts and records do not
// carry over from one test to the next.
class NetRetryTest : public ::testing::Test {
 protected:
  HttpTestServer server;
  // Plain options name no proxy, so one set in the environment cannot divert these requests.
  http::Client client = std::move(http::Client::create(http::ClientOptions{})).value();
  RecordingHooks rec;

  // Returns a callable because the loop sends the request anew on each attempt. The path is
  // captured by value, since the argument may be a temporary that is gone by then; get("/s")()
  // sends a single request without the loop.
  std::function<Outcome()> get(const std::string& path) {
    return [this, path]() -> Outcome {
      return client.send(http::Request("GET", server.base_url() + path));
    };
  }
  // The empty stop token can never signal a stop, so only rec.stop_on_sleep can end such a run
  // early.
  Outcome run(const RetryPolicy& policy, const std::string& path) {
    return retry_request(policy, "fetch model info", get(path), {}, rec.hooks());
  }
  // The code is repeated in the body, so a test can tell which scripted answer it was handed.
  Reply status(int code) { return Reply::with_status(code, "body " + std::to_string(code)); }
};

TEST_F(NetRetryTest, ClassifiesStatuses) {
  const int retried[] = {408, 425, 429, 500, 502, 503, 504};
  // 501, 505 and 599 are final although 500 and 502 to 504 are retried: the choice goes by the
  // single status, not by the 5xx class.
  const int final_statuses[] = {200, 204, 206, 301, 304, 400, 401, 403, 404, 416, 501, 505, 599};
  for (int code : retried) {
    server.script("GET", "/s", {status(code)});
    RetryVerdict v = classify(get("/s")());
    EXPECT_EQ(v.kind, RetryVerdict::Kind::Retry) << code;
    EXPECT_FALSE(v.server_delay_secs) << code;
    // A Retry verdict still owns the answer, which lets the loop hand back the last one when its
    // attempts run out.
    ASSERT_TRUE(v.outcome.ok());
    EXPECT_EQ(v.outcome->status(), code);
  }
  for (int code : final_statuses) {
    server.script("GET", "/s", {status(code)});
    RetryVerdict v = classify(get("/s")());
    EXPECT_EQ(v.kind, RetryVerdict::Kind::Done) << code;
  }
  server.script("GET", "/s", {status(503)});
  // This reason is the text that appears in parentheses in the loop's log line.
  EXPECT_EQ(classify(get("/s")()).reason, "HTTP 503 Service Unavailable");
  server.script("GET", "/s", {status(429)});
  EXPECT_EQ(classify(get("/s")()).reason, "HTTP 429 Too Many Requests");
  server.script("GET", "/s", {status(425)});
  EXPECT_EQ(classify(get("/s")()).reason, "HTTP 425 Too Early");
}

TEST_F(NetRetryTest, ClassifiesTransportErrors) {
  using Kind = http::TransportError::Kind;
  struct Case {
    Kind kind;
    bool retried;
  };
  const Case cases[] = {
      {Kind::Timeout, true}, {Kind::Connect, true},    {Kind::Send, true},
      {Kind::Build, false},  {Kind::Redirect, false},  {Kind::Body, false},
      {Kind::Decode, false}, {Kind::Cancelled, false}, {Kind::Other, false},
  };
  for (const Case& c : cases) {
    // The error is built by hand, so each kind can be tested without provoking it on a real
    // connection.
    RetryVerdict v = classify(common::err(http::TransportError{c.kind, "boom"}));
    EXPECT_EQ(v.kind == RetryVerdict::Kind::Retry, c.retried) << http::kind_name(c.kind);
    if (c.retried) {
      EXPECT_EQ(v.reason, "transport error: boom");
    }
    // The error comes through with its kind intact, whether it is retried or final.
    ASSERT_FALSE(v.outcome.ok());
    EXPECT_EQ(v.outcome.error().kind, c.kind);
  }
}

// Surrounding spaces and tabs, one leading plus and leading zeros are accepted. A value one above
// UINT64_MAX gives nullopt instead of wrapping round to 0.
TEST(RetryAfterTest, ParsesWholeSecondsOnly) {
  struct Case {
    std::string value;
    std::optional<uint64_t> secs;
  };
  // The no-break space literal is split before the 5 because a hex escape would otherwise swallow
  // that digit. The last row passes a length so that the NUL byte stays part of the value and does
  // not end it.
  const Case cases[] = {
      {"7", 7},
      {"0", 0},
      {"  120\t", 120},
      {"+5", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"5 s", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x7f", std::nullopt},
      {"\xc2\xa0"
       "5",
       std::nullopt},
      {std::string("5\0", 2), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_retry_after(c.value), c.secs) << "'" << c.value << "'";
}

TEST_F(NetRetryTest, RetryAfterIsReadFromTheAnswer) {
  server.script("GET", "/s", {status(503).header("Retry-After", " 7 ")});
  RetryVerdict v = classify(get("/s")());
  EXPECT_EQ(v.server_delay_secs, 7u);
  // A date yields no delay but the answer is still retried, so the loop uses its own backoff.
  server.script("GET", "/s", {status(503).header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")});
  EXPECT_FALSE(classify(get("/s")()).server_delay_secs);
  // Only retried answers carry a delay.
  server.script("GET", "/s", {status(404).header("Retry-After", "7")});
  EXPECT_FALSE(classify(get("/s")()).server_delay_secs);
}

TEST(BackoffTest, DoublesUpToTheMaximum) {
  // The delay is 250 ms times 2^n: n = 5 gives 8 s, and n = 6 would give 16 s but is held at 10 s.
  const milliseconds expected[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (uint32_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(kMetadata.backoff_for(n), expected[n]) << n;
  }
  // For these n the product no longer fits in 64 bits, and shifting a 64-bit value by 64 or more
  // is undefined in C++. The result has to stay at the maximum instead of wrapping to a short or
  // negative wait.
  for (uint32_t n : {60u, 62u, 63u, 64u, 100u, 126u, 127u, 128u, 1000u, UINT32_MAX}) {
    EXPECT_EQ(kMetadata.backoff_for(n), 10s) << n;
  }
  RetryPolicy download{500ms, 30s, 60s, 5};
  EXPECT_EQ(download.backoff_for(0), 500ms);
  // 500 ms times 32 is 16 s; one step further would be 32 s, which the 30 s maximum cuts.
  EXPECT_EQ(download.backoff_for(5), 16s);
  EXPECT_EQ(download.backoff_for(6), 30s);
}

TEST(JitterTest, DrawsFromZeroToTheDelay) {
  std::vector<uint64_t> maxima;
  auto draw = [&](uint64_t max) {
    maxima.push_back(max);
    return max;
  };
  EXPECT_EQ(jitter(0ms, draw), 0ms);
  EXPECT_TRUE(maxima.empty());  // no draw for a zero delay
  // The draw returns its maximum here, which shows that the full delay is itself a possible wait.
  EXPECT_EQ(jitter(1500ms, draw), 1500ms);
  EXPECT_EQ(maxima, std::vector<uint64_t>{1500});

  // The per-thread generator stays within bounds and is not constant.
  bool varied = false;
  milliseconds first = jitter(10000ms);
  // With 10001 possible waits, 200 draws from an even spread that all equal the first are
  // practically impossible, so the check on varied does not fail by chance.
  for (int i = 0; i < 200; ++i) {
    milliseconds w = jitter(10000ms);
    EXPECT_GE(w, 0ms);
    EXPECT_LE(w, 10000ms);
    varied = varied || w != first;
  }
  EXPECT_TRUE(varied);
  EXPECT_EQ(jitter(0ms), 0ms);
}

TEST_F(NetRetryTest, FourUnavailableAnswersGiveThreeLinesAndTheLastAnswer) {
  // The last scripted reply repeats, so this single entry answers all four requests.
  server.script("GET", "/s", {status(503)});
  Outcome out = run(kMetadata, "/s");
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(out->status(), 503);
  EXPECT_EQ(*out->read_to_string(), "body 503");
  EXPECT_EQ(server.request_count("/s"), 4u);
  const std::vector<std::string> lines = {
      "[net_retry] fetch model info: attempt 1/4 failed (HTTP 503 Service Unavailable); "
      "retrying in 125 ms",
      "[net_retry] fetch model info: attempt 2/4 failed (HTTP 503 Service Unavailable); "
      "retrying in 250 ms",
      "[net_retry] fetch model info: attempt 3/4 failed (HTTP 503 Service Unavailable); "
      "retrying in 500 ms",
  };
  // The fourth failure has no line because no retry follows it; that answer goes to the caller.
  EXPECT_EQ(rec.lines, lines);
  // These are backoff_for(0) to backoff_for(2); the hook halves them to the waits of 125, 250 and
  // 500 ms.
  EXPECT_EQ(rec.draw_maxima, (std::vector<uint64_t>{250, 500, 1000}));
  EXPECT_EQ(rec.sleeps, (std::vector<milliseconds>{125ms, 250ms, 500ms}));
}

// A usable server delay replaces the backoff, even when it is shorter, as the "0" row shows. It is
// then capped at 30 s and jittered like a backoff.
TEST_F(NetRetryTest, ServerDelaysAreCapped) {
  struct Case {
    std::string retry_after;
    uint64_t drawn_from;
  };
  // The last row times 1000 would overflow 64 bits, so it holds only if the cap wins over the
  // conversion to milliseconds.
  const Case cases[] = {
      {"7", 7000},     // the server's delay
      {"120", 30000},  // capped
      {"30", 30000},   // at the cap
      {"0", 0},        // no wait, no draw
      {"soon", 250},   // unusable: the backoff
      {"18446744073709551615", 30000},
  };
  for (const Case& c : cases) {
    // A new recorder for each row keeps earlier draws and waits out of the checks.
    RecordingHooks r;
    server.script("GET", "/s", {status(503).header("Retry-After", c.retry_after), status(200)});
    Outcome out = retry_request(kMetadata, "fetch model info", get("/s"), {}, r.hooks());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status(), 200) << c.retry_after;
    ASSERT_EQ(r.sleeps.size(), 1u) << c.retry_after;
    if (c.drawn_from == 0) {
      EXPECT_TRUE(r.draw_maxima.empty()) << c.retry_after;
      EXPECT_EQ(r.sleeps[0], 0ms);
    } else {
      EXPECT_EQ(r.draw_maxima, std::vector<uint64_t>{c.drawn_from}) << c.retry_after;
    }
  }
}

TEST_F(NetRetryTest, FinalAnswersAreHandedBackAtOnce) {
  for (int code : {200, 404, 501}) {
    RecordingHooks r;
    server.script("GET", "/s", {status(code)});
    Outcome out = retry_request(kMetadata, "fetch model info", get("/s"), {}, r.hooks());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status(), code);
    EXPECT_TRUE(r.lines.empty()) << code;
    EXPECT_TRUE(r.sleeps.empty()) << code;
  }
  // The count runs on across script() calls, so 3 means one request for each of the three codes.
  EXPECT_EQ(server.request_count("/s"), 3u);
}

TEST_F(NetRetryTest, ARetriedAnswerFollowedByASuccess) {
  server.script("GET", "/s", {status(429), status(200)});
  Outcome out = run(kMetadata, "/s");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status(), 200);
  EXPECT_EQ(*out->read_to_string(), "body 200");
  // Only the failed attempt leaves a line; the success after it is silent.
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0],
            "[net_retry] fetch model info: attempt 1/4 failed (HTTP 429 Too Many Requests); "
            "retrying in 125 ms");
}

// An attempt count of 0 still sends one request, so there is an outcome to return.
TEST_F(NetRetryTest, ZeroAttemptsMeansOne) {
  server.script("GET", "/s", {status(503)});
  Outcome out = run(RetryPolicy{250ms, 10s, 30s, 0}, "/s");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status(), 503);
  EXPECT_EQ(server.request_count("/s"), 1u);
  EXPECT_TRUE(rec.lines.empty());
}

TEST(NetRetryTransportTest, RefusedConnectionsAreRetriedThenHandedBack) {
  test_support::RefusedPort port;
  http::Client client = std::move(http::Client::create(http::ClientOptions{})).value();
  RecordingHooks rec;
  // Counted in the callable, as nothing listens on the port to count requests.
  int attempts = 0;
  Outcome out = retry_request(
      kMetadata, "search models",
      [&]() -> Outcome {
        ++attempts;
        return client.send(http::Request("GET", port.base_url() + "/api/models"));
      },
      {}, rec.hooks());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, http::TransportError::Kind::Connect);
  EXPECT_EQ(attempts, 4);
  ASSERT_EQ(rec.lines.size(), 3u);
  for (size_t i = 0; i < rec.lines.size(); ++i) {
    // Only the start of the line is compared, because the rest is the transport's own error text.
    const std::string prefix = "[net_retry] search models: attempt " + std::to_string(i + 1) +
                               "/4 failed (transport error: ";
    EXPECT_EQ(rec.lines[i].rfind(prefix, 0), 0u) << rec.lines[i];
  }
}

TEST(NetRetryTransportTest, ADroppedConnectionBeforeTheAnswerIsRetried) {
  // The first connection is closed without a byte sent, and the second gets a full answer. The
  // client must report the first as one of the retried error kinds, since a Body error would end
  // the loop.
  test_support::RawHttpResponder raw(
      {test_support::RawStep{"", test_support::RawStep::Then::Close},
       test_support::RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                             test_support::RawStep::Then::Close}});
  http::Client client = std::move(http::Client::create(http::ClientOptions{})).value();
  RecordingHooks rec;
  Outcome out = retry_request(
      kMetadata, "fetch remote file",
      [&]() -> Outcome { return client.send(http::Request("GET", raw.base_url() + "/f")); }, {},
      rec.hooks());
  ASSERT_TRUE(out.ok()) << out.error().text;
  EXPECT_EQ(*out->read_to_string(), "ok");
  EXPECT_EQ(rec.lines.size(), 1u);
}

TEST_F(NetRetryTest, AStopDuringTheWaitEndsTheLoop) {
  server.script("GET", "/s", {status(503)});
  rec.stop_on_sleep = true;
  Outcome out = run(kMetadata, "/s");
  ASSERT_FALSE(out.ok());
  // The 503 already received is not handed back; an interrupted wait ends in Cancelled.
  EXPECT_EQ(out.error().kind, http::TransportError::Kind::Cancelled);
  EXPECT_EQ(server.request_count("/s"), 1u);

  std::stop_source stopped;
  stopped.request_stop();
  RecordingHooks r;
  Outcome none =
      retry_request(kMetadata, "fetch model info", get("/s"), stopped.get_token(), r.hooks());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, http::TransportError::Kind::Cancelled);
  // Still 1 from the first run: a token stopped beforehand keeps even the first request from being
  // sent.
  EXPECT_EQ(server.request_count("/s"), 1u);
}

TEST(NetRetrySleepTest, TheRealSleeperEndsOnAStopRequest) {
  std::stop_source stop;
  // Declared after stop, which it captures by reference, so the thread is joined before stop is
  // destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Without the stop this would wait a minute.
  EXPECT_FALSE(RetryHooks::system().sleep(60s, stop.get_token()));
  // An empty token never stops, so the wait runs out and the sleeper returns true.
  EXPECT_TRUE(RetryHooks::system().sleep(1ms, {}));
}

}  // namespace
}  // namespace net_retry
