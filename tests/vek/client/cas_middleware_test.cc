// The CAS client's middleware chain against a local server: the headers each
// middleware adds, their order, the logged request id, token renewal and the
// scheme rewrite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cas_test_fixture.h"
#include "vek/client/auth_middleware.h"
#include "vek/client/cas_middlewares.h"
#include "vek/client/http_client_builder.h"
#include "vek/client/middleware.h"
#include "vek/runtime/log_capture.h"

namespace vek::client {
namespace {

using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::HasSubstr;

// Records the request it sees and passes it on.
class PeekMiddleware final : public Middleware {
 public:
  // Has to stand last in the chain to see what the others added, since headers are read on the way
  // in. A missing header and an empty one both read as "".
  SendResult handle(http::Request request, RequestExtensions& extensions,
                    const Next& next) override {
    auth = request.headers().get("authorization").value_or("");
    session = request.headers().get(kSessionIdHeader).value_or("");
    seen = true;
    return next.run(std::move(request), extensions);
  }
  // Tells "never reached" apart from "reached without headers", as the strings are empty in both
  // cases.
  bool seen = false;
  std::string auth;
  std::string session;
};

class CasMiddlewareTest : public ::testing::Test {
 protected:
  // The id header on /x is what the logging test expects to find in its line. Tests that need
  // other replies add their own routes.
  CasMiddlewareTest() {
    server.route("GET", "/x", [](const RecordedRequest&) {
      return Reply::with_status(200, "ok").header("X-Request-Id", "req-42");
    });
  }

  // Gives a plain client with no middleware, so a test decides exactly which ones run and in what
  // order.
  BaseClient base() {
    auto client = http::Client::create(http::ClientOptions::defaults());
    EXPECT_TRUE(client.ok());
    return BaseClient{std::make_shared<const http::Client>(std::move(client).value()), nullptr};
  }
  http::Request get(std::string path = "/x") {
    return http::Request("GET", server.base_url() + path);
  }

  HttpTestServer server;
};

TEST_F(CasMiddlewareTest, BuiltChainPutsTokenAndSessionOnTheRequest) {
  auto context = testing::test_context();
  // This chain is built without a test clock. An expiry of 4,000,000,000 Unix seconds lies in the
  // year 2096, so the token counts as fresh by real time.
  auto refresher = std::make_shared<testing::CountingRefresher>(4'000'000'000ULL);
  auto auth = AuthConfig::maybe_new(std::nullopt, std::nullopt, refresher);
  auto client = build_auth_http_client(context, auth, "session-7", std::nullopt, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  // Order: authentication, logging, session (no socket given: no rewrite).
  const auto& chain = client.value().middlewares();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_NE(dynamic_cast<AuthMiddleware*>(chain[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<LoggingMiddleware*>(chain[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<SessionMiddleware*>(chain[2].get()), nullptr);

  // The request arrives with both headers already set. The middlewares must replace them, not
  // append, so the server has to see one of each with the new values.
  auto stale = get().header("Authorization", "Bearer old").header(kSessionIdHeader, "other");
  auto response = client.value().send(std::move(stale));
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("authorization"), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header_count(kSessionIdHeader), 1u);
  EXPECT_EQ(requests[0].header(kSessionIdHeader), "session-7");
  // The config started with no token and expiry 0, so sending the request caused exactly one
  // renewal.
  EXPECT_EQ(refresher->calls, 1);
}

TEST_F(CasMiddlewareTest, LaterMiddlewaresSeeTheTokenAndSession) {
  auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 3600);
  auto peek = std::make_shared<PeekMiddleware>();
  // Expiry 0 forces a renewal on the first request, so the peek sees "token-1" and not the empty
  // starting token.
  AuthConfig auth{"", 0, refresher};
  ClientWithMiddleware client(base(), {std::make_shared<AuthMiddleware>(auth, testing::fixed_now),
                                       std::make_shared<SessionMiddleware>("s1"), peek});
  ASSERT_TRUE(client.send(get()).ok());
  EXPECT_EQ(peek->auth, "Bearer token-1");
  EXPECT_EQ(peek->session, "s1");
}

TEST_F(CasMiddlewareTest, WithoutAuthOrSessionNoSuchHeadersAreSent) {
  // Must exist before the client is built, so that a line logged during set-up is captured too.
  vek::testing::LogCapture logs;
  auto context = testing::test_context();
  auto client = build_http_client(context, "", std::nullopt, nullptr);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.value().send(get()).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("authorization").has_value());
  EXPECT_FALSE(requests[0].header(kSessionIdHeader).has_value());
  bool disabled = false;
  // Searches the whole log because other info lines, such as the one for the response, may stand
  // beside it.
  for (const auto& line : logs.texts(spdlog::level::info)) {
    disabled = disabled || line.find("CAS auth disabled") != std::string::npos;
  }
  EXPECT_TRUE(disabled);
}

TEST_F(CasMiddlewareTest, LoggingShowsTheRequestIdOnlyWhenItIsVisibleAscii) {
  // The two bytes in the middle are outside ASCII, so the id is logged as empty rather than copied
  // into the line.
  server.route("GET", "/odd", [](const RecordedRequest&) {
    return Reply::with_status(503).header("X-Request-Id", "r\xc3\xa9q");
  });
  server.route("GET", "/none", [](const RecordedRequest&) { return Reply::with_status(204); });
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c : {Case{"/x", "request_id=\"req-42\" status_code=\"200\""},
                        Case{"/odd", "request_id=\"\" status_code=\"503\""},
                        Case{"/none", "request_id=\"\" status_code=\"204\""}}) {
    SCOPED_TRACE(c.path);
    // A fresh capture for each case keeps the count of one line valid.
    vek::testing::LogCapture logs;
    ClientWithMiddleware client(base(), {std::make_shared<LoggingMiddleware>()});
    auto response = client.send(get(c.path), RequestExtensions{"cas::test"});
    // A 503 is still a successful send: the status goes into the log, and only transport or
    // middleware errors make the result fail.
    ASSERT_TRUE(response.ok());
    auto lines = logs.texts(spdlog::level::info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Received CAS response"));
    EXPECT_THAT(lines[0], HasSubstr("api=\"cas::test\""));
    EXPECT_THAT(lines[0], HasSubstr(c.want));
  }
}

TEST_F(CasMiddlewareTest, LoggingWarnsOnAFailedSendAndPassesItOn) {
  vek::testing::LogCapture logs;
  // The port is read while the server runs. After stop() nothing listens there, so the connection
  // fails and no response arrives.
  auto port = server.port();
  server.stop();
  ClientWithMiddleware client(base(), {std::make_shared<LoggingMiddleware>()});
  auto response =
      client.send(http::Request("GET", "http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(response.ok());
  // The error keeps its origin: the logging middleware reports it but does not wrap it as its own.
  EXPECT_FALSE(response.error().raised_by_middleware());
  auto warns = logs.texts(spdlog::level::warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr("Request error"));
}

TEST_F(CasMiddlewareTest, HttpsIsRewrittenToHttpForTheSocketProxy) {
  vek::testing::LogCapture logs;
  ClientWithMiddleware client(base(), {std::make_shared<HttpsToHttpMiddleware>()});
  std::string https_url = "https" + server.base_url().substr(4) + "/x?q=1";
  auto response = client.send(http::Request("GET", https_url));
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Path and query must survive the rewrite unchanged.
  EXPECT_EQ(requests[0].target, "/x?q=1");
  auto lines = logs.texts(spdlog::level::info);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("Rewriting URL scheme for Unix socket proxy"));
  EXPECT_THAT(lines[0], HasSubstr("url=\"http://127.0.0.1:"));
}

TEST_F(CasMiddlewareTest, DefaultHeadersFillOnlyWhatTheRequestLacks) {
  auto headers = std::make_shared<http::HeaderList>();
  headers->append("User-Agent", "vek-test/1");
  headers->append("X-Extra", "default");
  BaseClient b = base();
  b.default_headers = headers;
  ClientWithMiddleware client(b, {});
  // The request brings its own X-Extra, so the default is skipped instead of being sent as a
  // second header. User-Agent is absent from the request and is filled in.
  ASSERT_TRUE(client.send(get().header("X-Extra", "mine")).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "vek-test/1");
  EXPECT_EQ(requests[0].header_count("X-Extra"), 1u);
  EXPECT_EQ(requests[0].header("X-Extra"), "mine");
}

// Token validity and renewal, with the clock fixed at kNow.
class AuthMiddlewareTest : public CasMiddlewareTest {};

TEST_F(AuthMiddlewareTest, TokenCountsAsExpiredFromThirtySecondsBefore) {
  struct Case {
    uint64_t expiry;
    int want_refreshes;
    const char* want_auth;
  };
  // At 30 s before expiry the token is already renewed, while at 31 s it is still used as it is. A
  // time in the past renews, and the largest value, which stands for no expiry, does not.
  for (const Case& c :
       {Case{testing::kNow + 30, 1, "Bearer token-1"}, Case{testing::kNow + 31, 0, "Bearer start"},
        Case{testing::kNow - 5, 1, "Bearer token-1"},
        Case{std::numeric_limits<uint64_t>::max(), 0, "Bearer start"}}) {
    SCOPED_TRACE(c.expiry);
    auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 3600);
    auto peek = std::make_shared<PeekMiddleware>();
    ClientWithMiddleware client(
        base(), {std::make_shared<AuthMiddleware>(AuthConfig{"start", c.expiry, refresher},
                                                  testing::fixed_now),
                 peek});
    ASSERT_TRUE(client.send(get()).ok());
    EXPECT_EQ(refresher->calls, c.want_refreshes);
    EXPECT_EQ(peek->auth, c.want_auth);
  }
}

TEST_F(AuthMiddlewareTest, ConcurrentRequestsShareOneRenewal) {
  server.route("GET", "/x", [](const RecordedRequest&) { return Reply::with_status(200); });
  // The 50 ms delay holds the first renewal open long enough for the other threads to arrive while
  // it is running.
  auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 3600,
                                                                std::chrono::milliseconds(50));
  ClientWithMiddleware client(base(), {std::make_shared<AuthMiddleware>(
                                          AuthConfig{"old", 0, refresher}, testing::fixed_now)});
  std::vector<std::thread> threads;
  // Atomic because the threads add to it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] { ok += client.send(get()).ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 10);
  // The others must wait for the running renewal and take its token. With a renewal of their own
  // they would raise this count and send "token-2" or later.
  EXPECT_EQ(refresher->calls, 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), "Bearer token-1");
}

TEST_F(AuthMiddlewareTest, ARenewedTokenAlreadyNearExpiryIsUsedOnceThenRenewedAgain) {
  // 10 s of life is inside the 30 s margin, so the new token already counts as expired when it
  // arrives. The request that fetched it must still go out with it, or renewal would loop without
  // end.
  auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 10);
  auto peek = std::make_shared<PeekMiddleware>();
  ClientWithMiddleware client(
      base(),
      {std::make_shared<AuthMiddleware>(AuthConfig{"", 0, refresher}, testing::fixed_now), peek});
  ASSERT_TRUE(client.send(get()).ok());
  EXPECT_EQ(peek->auth, "Bearer token-1");
  ASSERT_TRUE(client.send(get()).ok());
  EXPECT_EQ(peek->auth, "Bearer token-2");
  EXPECT_EQ(refresher->calls, 2);
}

TEST_F(AuthMiddlewareTest, AFailedRenewalSendsNothingAndTheNextRequestTriesAgain) {
  auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 3600);
  refresher->fail = true;
  auto peek = std::make_shared<PeekMiddleware>();
  ClientWithMiddleware client(base(), {std::make_shared<AuthMiddleware>(
                                           AuthConfig{"old", 0, refresher}, testing::fixed_now),
                                       peek});
  // The old token is expired, so falling back to it is not allowed: the failed renewal ends the
  // request before the next middleware or the network is reached.
  auto response = client.send(get());
  ASSERT_FALSE(response.ok());
  ASSERT_TRUE(response.error().raised_by_middleware());
  const auto* auth = response.error().middleware_error()->get_if<ClientError::AuthError>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->error.kind(), AuthError::Kind::kTokenRefreshFailure);
  EXPECT_EQ(response.error().to_string(), "Auth error: Token refresh failed: route answered 500");
  EXPECT_FALSE(peek->seen);
  EXPECT_EQ(server.requests().size(), 0u);

  refresher->fail = false;
  ASSERT_TRUE(client.send(get()).ok());
  // The number is 2 because the refresher counts its failed call too. The failure was not
  // remembered, so this request asked again.
  EXPECT_EQ(peek->auth, "Bearer token-2");
  EXPECT_EQ(refresher->calls, 2);
}

TEST_F(AuthMiddlewareTest, ATokenThatCannotBeAHeaderIsRefusedWithoutSending) {
  class BadRefresher : public TokenRefresher {
   public:
    common::Result<FreshToken, AuthError> refresh() override {
      // CR and LF would end the header line and start a new one, so this text cannot be a header
      // value. The token is fresh by its expiry, which leaves its content as the only reason to
      // refuse.
      return FreshToken{"abc\r\nX-Injected: 1", testing::kNow + 3600};
    }
  };
  ClientWithMiddleware client(
      base(), {std::make_shared<AuthMiddleware>(AuthConfig{"", 0, std::make_shared<BadRefresher>()},
                                                testing::fixed_now)});
  auto response = client.send(get());
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().raised_by_middleware());
  EXPECT_EQ(server.requests().size(), 0u);
}

// The renewed token lives in the middleware, not in the config both were made from. The first
// serves its second call from its own copy, while the second still holds an expired token and has
// to renew.
TEST_F(AuthMiddlewareTest, MiddlewaresFromOneConfigRenewSeparately) {
  auto refresher = std::make_shared<testing::CountingRefresher>(testing::kNow + 3600);
  AuthConfig auth{"", 0, refresher};
  AuthMiddleware first(auth, testing::fixed_now);
  AuthMiddleware second(auth, testing::fixed_now);
  EXPECT_EQ(first.get_token().value(), "token-1");
  EXPECT_EQ(first.get_token().value(), "token-1");
  EXPECT_EQ(second.get_token().value(), "token-2");
  EXPECT_EQ(refresher->calls, 2);
}

}  // namespace
}  // namespace vek::client
