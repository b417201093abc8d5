// The hub's Vek token route through DirectRefreshRouteTokenRefresher, against a fake route on
// a local server: the answer's forms, which statuses and bodies are retried, the texts of a
// failed refresh, and the request the route receives. Back-off is recorded, never waited for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "cas_test_fixture.h"
#include "support/raw_http_responder.h"
#include "vek/client/direct_refresh_route_token_refresher.h"
#include "vek/client/http_client_builder.h"

namespace vek::client {
namespace {

using namespace std::chrono_literals;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// All three texts have to give the same value. The second shuffles the keys, adds an unknown one
// with nested content and ends in a space; the third is positional, in the order URL, expiry,
// token.
TEST(CasJWTInfoTest, ReadsTheObjectAndArrayForms) {
  const CasJWTInfo want{"https://cas.example", 1700000000, "tok"};
  for (std::string text :
       {R"({"casUrl":"https://cas.example","exp":1700000000,"accessToken":"tok"})",
        R"({"accessToken":"tok","extra":{"a":[1,2]},"exp":1700000000,"casUrl":"https://cas.example"} )",
        R"(["https://cas.example",1700000000,"tok"])"}) {
    auto got = read_cas_jwt_info(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().to_string();
    EXPECT_EQ(*got, want);
  }
}

TEST(CasJWTInfoTest, RefusesMissingRepeatedAndMistypedFields) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The expected texts are matched as substrings. The two array rows differ in kind: two elements
  // are reported as a wrong length, while a fourth element is reported as trailing characters,
  // like the stray x after a complete object in the last row.
  const Case cases[] = {
      {R"({"casUrl":"u","accessToken":"t"})", "missing field `exp`"},
      {R"({"casUrl":"u","exp":"1","accessToken":"t"})", "invalid type"},
      {R"({"casUrl":"u","exp":-1,"accessToken":"t"})", "invalid value"},
      {R"({"casUrl":"u","casUrl":"v","exp":1,"accessToken":"t"})", "duplicate field `casUrl`"},
      {R"(["u",1])", "invalid length 2, expected struct CasJWTInfo with 3 elements"},
      {R"(["u",1,"t","x"])", "trailing characters"},
      {R"("token")", "expected struct CasJWTInfo"},
      {R"({"casUrl":"u","exp":1,"accessToken":"t"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto got = read_cas_jwt_info(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_THAT(got.error().to_string(), HasSubstr(c.error)) << c.text;
  }
}

class TokenRouteTest : public ::testing::Test {
 protected:
  TokenRouteTest() {
    config::VekConfig config;
    // Counts the retries after the first request, so a route that keeps failing is asked 1 + 3 = 4
    // times with three delays in between.
    config.client.retry_max_attempts = 3;
    ctx_ = testing::test_context(std::move(config));
  }

  // Builds a new client and refresher on each call, over the fixture's server, context and list of
  // delays. The sleep callback captures this, so the refresher must not outlive the fixture.
  DirectRefreshRouteTokenRefresher refresher(std::string path,
                                             std::shared_ptr<CredentialHelper> helper = nullptr) {
    http::HeaderList headers;
    headers.append("X-Route-Key", "route-secret", true);
    auto client = build_http_client(ctx_, "session-7", std::nullopt,
                                    std::make_shared<const http::HeaderList>(std::move(headers)));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(client.ok());
    return DirectRefreshRouteTokenRefresher(
        server_.base_url() + path, ctx_, std::move(client).value(), std::move(helper),
        [this](std::chrono::nanoseconds d) {
          // Returning at once makes the retry loop go straight to its next attempt; the delay it
          // asked for is kept for the test to compare.
          std::lock_guard lock(mu_);
          slept_.push_back(d);
        },
        [] { return 0.5; });
  }

  HttpTestServer server_;
  runtime::VekContext ctx_;
  // Guards slept_, which the sleep callback appends to and the tests clear and read.
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> slept_;
};

TEST_F(TokenRouteTest, FetchesTheEndpointAndTokenFromExactlyTheRouteUrl) {
  // Registered without a query, while the refresher is given one below: the route is matched on
  // the path, and the query has to survive in the recorded target.
  server_.route("GET", "/api/models/m/vek-read-token/main", [](const RecordedRequest&) {
    // An expiry in the past comes back unchanged.
    return Reply::with_status(200, R"({"casUrl":"https://cas.example","exp":5,"accessToken":"t1"})");
  });
  auto r = refresher("/api/models/m/vek-read-token/main?x=1");
  auto jwt = r.get_cas_jwt();
  ASSERT_TRUE(jwt.ok()) << jwt.error().to_string();
  EXPECT_EQ(*jwt, (CasJWTInfo{"https://cas.example", 5, "t1"}));
  RecordedRequest sent = server_.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/models/m/vek-read-token/main?x=1");
  EXPECT_EQ(sent.header("X-Route-Key"), "route-secret");
  EXPECT_EQ(sent.header("X-Vek-Session-Id"), "session-7");
  // No helper is set here, and the request has to go out without an Authorization header.
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);

  // The same answer through the other entry point: accessToken becomes the token and exp its
  // expiry.
  auto token = r.refresh();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->token, "t1");
  EXPECT_EQ(token->expiry, 5u);
}

TEST_F(TokenRouteTest, StatusesAndBodiesAreRetriedOrNotByKind) {
  struct Case {
    std::vector<Reply> replies;
    size_t attempts;
    bool ok;
    std::string refresh_error;
  };
  const std::string good = R"({"casUrl":"c","exp":9,"accessToken":"t"})";
  // Being a 5xx is not enough for a retry: 501 ends after one request, while 503 uses up all four.
  // A 200 with an unreadable body is retried like a transient status. Rows with one reply and four
  // attempts rely on the script repeating its last reply.
  const Case cases[] = {
      {{Reply::with_status(401)}, 1, false,
       "Token refresh failed: Request error: HTTP status client error (401 Unauthorized), "
       "domain: "},
      {{Reply::with_status(403)}, 1, false, "Token refresh failed: Request error: HTTP status"},
      {{Reply::with_status(501)}, 1, false, "Token refresh failed: Request error: HTTP status"},
      {{Reply::with_status(503)}, 4, false,
       "Token refresh failed: Request error: HTTP status server error (503 Service Unavailable)"},
      {{Reply::with_status(200, R"({"casUrl":"c","accessToken":"t"})")}, 4, false,
       "Token refresh failed: Request error: error decoding response body, domain: "},
      {{Reply::with_status(429), Reply::with_status(200, good)}, 2, true, ""},
      {{Reply::with_status(200, "{"), Reply::with_status(200, good)}, 2, true, ""},
  };
  for (const Case& c : cases) {
    server_.script("GET", "/token", c.replies);
    // The server's count runs on through the cases, so the attempts of one case are a difference.
    size_t before = server_.request_count("/token");
    {
      // The inner scope gives the lock back before refresh() runs; the sleep callback takes the
      // same mutex and would deadlock on the first retry otherwise.
      std::lock_guard lock(mu_);
      slept_.clear();
    }
    auto got = refresher("/token").refresh();
    EXPECT_EQ(server_.request_count("/token") - before, c.attempts);
    EXPECT_EQ(got.ok(), c.ok);
    std::lock_guard lock(mu_);
    // One delay lies between two attempts and none follows the last: 4 attempts give 3 delays, 1
    // attempt gives 0.
    EXPECT_EQ(slept_.size(), c.attempts - 1);
    if (!got.ok()) {
      EXPECT_THAT(got.error().to_string(), StartsWith(c.refresh_error));
      EXPECT_EQ(got.error().kind(), AuthError::Kind::kTokenRefreshFailure);
    }
  }
  // The last case slept once: the first delay, 3 s, times the jitter (0.5).
  std::lock_guard lock(mu_);
  EXPECT_THAT(slept_, ElementsAre(1500ms));
}

TEST_F(TokenRouteTest, RetryDelaysGrowFromTheBaseDelay) {
  server_.route("GET", "/token", [](const RecordedRequest&) { return Reply::with_status(500); });
  auto got = refresher("/token").get_cas_jwt();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().status(), 500);
  std::lock_guard lock(mu_);
  // The undamped delays are 3 s, 9 s and 27 s, tripling each time; the fixed jitter of 0.5 halves
  // them.
  EXPECT_THAT(slept_, ElementsAre(1500ms, 4500ms, 13500ms));
}

TEST_F(TokenRouteTest, RouteThatCannotBeReachedFailsAsAMiddlewareError) {
  // Supplies a base URL on which connections are refused, so no HTTP status exists to report and
  // the text differs from the "Request error" of the status cases.
  test_support::RefusedPort refused;
  auto client = build_http_client(ctx_, "s", std::nullopt, nullptr);
  ASSERT_TRUE(client.ok());
  // The empty sleep callback makes whatever retries take place cost no waiting time.
  DirectRefreshRouteTokenRefresher r(refused.base_url() + "/token", ctx_, *client, nullptr,
                                     [](std::chrono::nanoseconds) {}, [] { return 0.0; });
  auto got = r.refresh();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().to_string(), StartsWith("Token refresh failed: Request middleware error: "));
}

// Either refuses with an error or stamps a header on the request and hands it on. The flag is
// public so that a test holding the shared pointer can switch the behaviour between two fetches.
class StampingHelper final : public CredentialHelper {
 public:
  bool fail = false;
  common::Result<http::Request, ClientError> fill_credentials(http::Request request) override {
    if (fail) return common::err(ClientError::other("no credentials"));
    request.sensitive_header("X-Helper", "stamped");
    return request;
  }
};

TEST_F(TokenRouteTest, CredentialHelperAmendsEveryRequestAndItsFailureIsFinal) {
  server_.route("GET", "/token", [](const RecordedRequest&) {
    return Reply::with_status(200, R"(["c",1,"t"])");
  });
  auto helper = std::make_shared<StampingHelper>();
  ASSERT_TRUE(refresher("/token", helper).get_cas_jwt().ok());
  EXPECT_EQ(server_.requests().back().header("X-Helper"), "stamped");

  helper->fail = true;
  auto got = refresher("/token", helper).get_cas_jwt();
  ASSERT_FALSE(got.ok());
  // get_cas_jwt() gives the bare error; the "Token refresh failed: " prefix seen in the other
  // tests comes with refresh().
  EXPECT_EQ(got.error().to_string(), "Request middleware error: no credentials");
  // The one request is that of the first, successful fetch: a helper that fails stops the fetch
  // before anything is sent, and no retry reaches the server.
  EXPECT_EQ(server_.request_count("/token"), 1u);
}

}  // namespace
}  // namespace vek::client
