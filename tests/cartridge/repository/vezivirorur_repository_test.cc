/*
 * Runs the repository client against an HTTP server started by the test, and checks the small
 * helpers that its requests and caches rest on. The fixture holds a network policy cell, the
 * server and the retry hooks; make() ties the three into a repository, and a test then sets up
 * routes, sends requests and reads back what the server recorded. A send passes the policy first,
 * then the retry loop, then the transport, so its result has two layers: the outer one carries a
 * policy refusal, the inner one the response or a transport error. The tests without the fixture
 * cover error mapping, cache keys built from tokens, and the texts for refused access.
 */
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/base/vo_endpoint.h"
#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/retry_policies.h"
#include "cartridge/repository/vezivirorur/token_cache_key.h"
#include "cartridge/repository/vo_cache/ttl_single_flight.h"
#include "common/sha256.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace cartridge {
namespace {

using namespace std::chrono_literals;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::ScopedEnv;

// Retry hooks that never wait and keep the log lines.
struct QuietRetries {
  // Filled by the third hook in the order the retry loop logs, so a test can compare the whole
  // list at once.
  std::vector<std::string> lines;
  // The log hook captures this, so the object must outlive every repository built with these
  // hooks; the fixture ensures it by owning both the object and the test body's lifetime. The wait
  // hook returns true at once, which lets the loop go on to its next attempt without sleeping. The
  // second hook hands back the upper bound it is given instead of a random value below it, so the
  // logged delays are the same on each run.
  net_retry::RetryHooks hooks() {
    return {[](std::chrono::milliseconds, std::stop_token) { return true; },
            [](uint64_t max) { return max; },
            [this](std::string_view line) { lines.emplace_back(line); }};
  }
};

// GoogleTest builds a new fixture for each test, so recorded requests, routes and retry lines
// start empty and no test sees another's traffic.
class VezivirOrurRepositoryTest : public ::testing::Test {
 protected:
  // Shared with the repositories through NetworkAccess. A cell that was never set refuses
  // requests, which is why SetUp gives it a policy before a test body runs.
  std::shared_ptr<trevik::LivePolicy> live = std::make_shared<trevik::LivePolicy>();
  HttpTestServer server;
  QuietRetries retries;

  void SetUp() override { live->set(trevik::NetworkPolicy::Full); }

  // The environment variable is set just for this call: the return value is built before the
  // ScopedEnv goes out of scope, so create() has to read the endpoint while it runs. The added
  // slash gives the construction test something to see removed.
  VezivirOrurRepository make() {
    ScopedEnv endpoint("VO_ENDPOINT", server.base_url() + "/");
    return VezivirOrurRepository::create(trevik::NetworkAccess(live), retries.hooks());
  }
};

TEST_F(VezivirOrurRepositoryTest, ConstructionAndConfiguration) {
  VezivirOrurRepository repo = make();
  EXPECT_EQ(repo.name(), "vezivirorur");
  EXPECT_EQ(repo.model_spec_prefix(), "vo");
  EXPECT_EQ(repo.endpoint(), server.base_url());  // trailing "/" removed
  EXPECT_EQ(repo.config().name, "vezivirorur");
  EXPECT_EQ(repo.config().endpoint, server.base_url());
  // No token is taken up at construction; one comes from configure() or from the caller of a
  // single request.
  EXPECT_FALSE(repo.config().token);
  EXPECT_TRUE(repo.config().headers.empty());
  EXPECT_EQ(repo.config().timeout_secs, 300u);
  EXPECT_EQ(repo.config().max_retries, 3u);
  EXPECT_TRUE(repo.client().options().follow_redirects);
  EXPECT_FALSE(repo.no_redirect_client().options().follow_redirects);
  EXPECT_EQ(repo.client().options().connect_timeout, 30s);
  EXPECT_EQ(repo.client().options().user_agent, "vantorel/0.1.0");

  {
    // With the variable unset, not merely empty, create() falls back to the built-in public
    // address. Nothing is sent here, so the test needs no outside connection.
    ScopedEnv unset("VO_ENDPOINT", std::nullopt);
    VezivirOrurRepository public_roz =
        VezivirOrurRepository::create(trevik::NetworkAccess(live), retries.hooks());
    EXPECT_EQ(public_roz.endpoint(), kPublicRozBaseUrl);
  }

  RepositoryConfig other;
  other.name = "mirror";
  other.endpoint = "http://127.0.0.1:9/mirror";
  other.token = "config-token";
  other.headers = {{"x-mirror", "1"}};
  // Replaces the settings as a whole: endpoint() must follow the new configuration and not keep
  // the address read at construction.
  repo.configure(other);
  EXPECT_EQ(repo.endpoint(), "http://127.0.0.1:9/mirror");
  EXPECT_EQ(repo.config().name, "mirror");
  EXPECT_EQ(repo.config().headers.at("x-mirror"), "1");
}

TEST_F(VezivirOrurRepositoryTest, AuthorisedRequestsCarryTheTokenAndTheExtraHeaders) {
  server.route("GET", "/api/models/a/b", [](const auto&) { return Reply::with_status(200, "{}"); });
  VezivirOrurRepository repo = make();
  RepositoryConfig config = repo.config();
  // A marker that must not turn up in any recorded request: the bearer token comes from the call's
  // argument, not from the configuration.
  config.token = "never-sent";
  config.headers = {{"x-extra", "one"}, {"x-other", "two"}};
  repo.configure(config);

  AuthedRequest with_token = repo.authed_request_with_client(
      repo.client(), "GET", repo.endpoint() + "/api/models/a/b", std::string("tok-123"));
  // The header is already on the request before it is sent, yet describe(), the text form of a
  // request, must not show the token.
  EXPECT_EQ(with_token.request.headers().count("authorization"), 1u);
  EXPECT_EQ(with_token.request.describe().find("tok-123"), std::string::npos);
  ASSERT_TRUE(with_token.send().ok());

  // Without a token argument no authorization header may be sent, even though the configuration
  // still holds one. The extra headers go out all the same.
  AuthedRequest without = repo.authed_request_with_client(
      repo.client(), "GET", repo.endpoint() + "/api/models/a/b", std::nullopt);
  ASSERT_TRUE(without.send().ok());

  // A configured authorization header goes in addition to the bearer one.
  config.headers = {{"authorization", "Basic configured"}};
  repo.configure(config);
  ASSERT_TRUE(repo.authed_request_with_client(repo.client(), "GET",
                                              repo.endpoint() + "/api/models/a/b",
                                              std::string("tok-123"))
                  .send()
                  .ok());

  // The server keeps requests in arrival order: index 0 was sent with a token, 1 without one, 2
  // with a token and a configured authorization header. The size is asserted first because the
  // indexing below depends on it.
  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header_count("authorization"), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("x-extra"), "one");
  EXPECT_EQ(seen[0].header("x-other"), "two");
  EXPECT_EQ(seen[0].header_count("x-extra"), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "vantorel/0.1.0");

  EXPECT_EQ(seen[1].header_count("authorization"), 0u);
  EXPECT_EQ(seen[1].header("x-extra"), "one");

  // One header is the bearer token from the argument, the other the configured Basic value;
  // neither replaces the other.
  EXPECT_EQ(seen[2].header_count("authorization"), 2u);
  // Covers all three requests, since the last configure() changed the headers but left the marker
  // token in place.
  for (const RecordedRequest& r : seen) {
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("never-sent"), std::string::npos) << name;
    }
  }
}

TEST_F(VezivirOrurRepositoryTest, OnlyTheNoRedirectClientShowsRedirects) {
  server.route("GET", "/resolve/f",
               [](const auto&) { return Reply::with_status(302).header("Location", "/cdn/f"); });
  server.route("GET", "/cdn/f", [](const auto&) { return Reply::with_status(200, "bytes"); });
  VezivirOrurRepository repo = make();
  // A 302 is a normal response here, neither an error nor a cause for a retry, so the caller can
  // read the redirect itself. The same address through the ordinary client ends at the target with
  // 200.
  auto probe =
      repo.send_with_retry(repo.no_redirect_client(), "GET", repo.endpoint() + "/resolve/f",
                           std::nullopt, kRozReadRetryPolicy, "resolve vek metadata");
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(probe->ok());
  EXPECT_EQ(probe->value().status(), 302);
  auto followed = repo.send_with_retry(repo.client(), "GET", repo.endpoint() + "/resolve/f",
                                       std::nullopt, kRozReadRetryPolicy, "fetch remote file");
  ASSERT_TRUE(followed.ok());
  ASSERT_TRUE(followed->ok());
  EXPECT_EQ(followed->value().status(), 200);
}

TEST_F(VezivirOrurRepositoryTest, TheNetworkPolicyIsAskedBeforeAnyRequest) {
  server.route("GET", "/x", [](const auto&) { return Reply::with_status(200); });
  // An empty policy means the cell is left unset. That is refused just as offline is, but
  // policy_given and the text tell the two apart.
  struct Case {
    std::optional<trevik::NetworkPolicy> policy;
    bool allowed;
    bool policy_given;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, false, false,
       "no network policy has been given to this cartridge, so nothing may reach an outside "
       "service"},
      {trevik::NetworkPolicy::Offline, false, true,
       "the network policy is 'offline', which does not allow reaching an outside service"},
      {trevik::NetworkPolicy::NoTelemetry, true, true, ""},
      {trevik::NetworkPolicy::Full, true, true, ""},
  };
  // Counts the allowed cases, two of the four. The server's count for the path is compared with it
  // at the end, so a refused call that still reached the network would show up as a surplus
  // request.
  size_t sent = 0;
  for (const Case& c : cases) {
    // A cell of its own for each case, because the fixture's cell was already set to Full and
    // could not show the unset state.
    auto cell = std::make_shared<trevik::LivePolicy>();
    if (c.policy) cell->set(*c.policy);
    ScopedEnv endpoint("VO_ENDPOINT", server.base_url());
    VezivirOrurRepository repo =
        VezivirOrurRepository::create(trevik::NetworkAccess(cell), retries.hooks());
    auto r = repo.send_with_retry(repo.client(), "GET", repo.endpoint() + "/x", std::nullopt,
                                  kRozReadRetryPolicy, "fetch model info");
    if (c.allowed) {
      ++sent;
      ASSERT_TRUE(r.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The refusal must arrive as its own error type, so that callers can tell it from a network
    // failure without reading the text.
    const auto* refused = r.error().get_if<VantorelError::PolicyRefused>();
    ASSERT_NE(refused, nullptr) << r.error().to_string();
    EXPECT_EQ(refused->refusal.policy_given, c.policy_given);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(server.request_count("/x"), sent);
}

TEST_F(VezivirOrurRepositoryTest, RequestsRunInsideTheRetryLoop) {
  // The replies are handed out in order, one for each request: two failures that may be retried,
  // then a success that ends the loop.
  server.script("GET", "/api/models/a/b",
                {Reply::with_status(503), Reply::with_status(502), Reply::with_status(200, "{}")});
  VezivirOrurRepository repo = make();
  auto r = repo.send_with_retry(repo.client(), "GET", repo.endpoint() + "/api/models/a/b",
                                std::string("tok"), kRozReadRetryPolicy, "fetch model info");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok());
  EXPECT_EQ(r->value().status(), 200);
  // Four attempts are allowed and the third succeeds, so there are two lines and not three. The
  // delays are the upper bounds, 250 ms and then 500 ms, because the test's hook returns its
  // argument unchanged.
  const std::vector<std::string> lines = {
      "[net_retry] fetch model info: attempt 1/4 failed (HTTP 503 Service Unavailable); "
      "retrying in 250 ms",
      "[net_retry] fetch model info: attempt 2/4 failed (HTTP 502 Bad Gateway); retrying in "
      "500 ms",
  };
  EXPECT_EQ(retries.lines, lines);
  // Every attempt carries the token.
  for (const RecordedRequest& req : server.requests()) {
    EXPECT_EQ(req.header("authorization"), "Bearer tok");
  }
}

TEST_F(VezivirOrurRepositoryTest, ConcurrentCachedReadsCostOneRequest) {
  server.route("GET", "/api/models/a/b", [](const auto&) {
    Reply r = Reply::with_status(200, "{\"id\":\"a/b\"}");
    r.delay = 100ms;  // long enough for every reader to queue behind the first
    return r;
  });
  VezivirOrurRepository repo = make();
  // The lifetime of 300 seconds is far longer than the test, so no entry expires between two
  // readers. A reader that starts late finds the stored value instead of joining the running
  // request, and the request count stays one either way.
  TtlSingleFlight<std::string> cache(300s);
  const std::string key = "info:a/b:" + token_cache_key(std::nullopt);
  // Sized before the threads start and never resized after that; each reader writes just its own
  // element, so no lock is needed.
  std::vector<std::string> bodies(6);
  {
    // The enclosing block ends the vector's life, and a jthread joins when it is destroyed. All
    // readers have therefore finished before the bodies are read below.
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < bodies.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the threads run.
      readers.emplace_back([&, i] {
        // Turns the two-layer send result into the single result the cache expects: a policy
        // refusal passes through as it is, while transport and body-reading errors become Network
        // errors.
        auto r = cache.get_or_try_init(key, [&]() -> common::Result<std::string, VantorelError> {
          auto sent =
              repo.send_with_retry(repo.client(), "GET", repo.endpoint() + "/api/models/a/b",
                                   std::nullopt, kRozReadRetryPolicy, "fetch model info");
          if (!sent.ok()) return common::err(std::move(sent).error());
          if (!sent->ok()) return common::err(VantorelError::Network{sent->error().text});
          auto text = sent->value().read_to_string();
          if (!text.ok()) return common::err(VantorelError::Network{text.error().text});
          return std::move(text).value();
        });
        // A failure is stored as its text, so the comparison below prints the reason instead of an
        // empty string.
        bodies[i] = r.ok() ? r.value() : r.error().to_string();
      });
    }
  }
  for (const std::string& b : bodies) EXPECT_EQ(b, "{\"id\":\"a/b\"}");
  EXPECT_EQ(server.request_count("/api/models/a/b"), 1u);
}

// The kind decides whether a retry makes sense, but the message is the same for all six kinds.
// That is why the check prints the kind's name when it fails.
TEST(HttpErrorOfTest, OnlyTimeoutsAndConnectFailuresStayRetryable) {
  using Kind = http::TransportError::Kind;
  struct Case {
    Kind kind;
    bool retryable;
  };
  const Case cases[] = {{Kind::Timeout, true}, {Kind::Connect, true}, {Kind::Send, false},
                        {Kind::Body, false},   {Kind::Build, false},  {Kind::Cancelled, false}};
  for (const Case& c : cases) {
    VantorelError e(http_error_of(http::TransportError{c.kind, "curl text"}));
    EXPECT_EQ(e.is_retryable(), c.retryable) << http::kind_name(c.kind);
    EXPECT_EQ(e.to_string(), "HTTP error: curl text");
  }
}

TEST(TokenCacheKeyTest, AnonymousOrAShortDigest) {
  // No token and an empty token share one key, so both see the same cache entries.
  EXPECT_EQ(token_cache_key(std::nullopt), "anon");
  EXPECT_EQ(token_cache_key(std::string()), "anon");
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(token_cache_key(std::string("abc")), "tba7816bf8f01cfea");
  const std::string a = token_cache_key(std::string("vo_token_A"));
  const std::string b = token_cache_key(std::string("vo_token_B"));
  // One letter t and 16 hexadecimal digits, the first 64 bits of the digest: 1 + 16 = 17. The
  // prefix and length keep such a key apart from the one for no token.
  EXPECT_EQ(a.size(), 17u);
  EXPECT_EQ(a, token_cache_key(std::string("vo_token_A")));
  EXPECT_NE(a, b);
  EXPECT_NE(a, "anon");
  EXPECT_EQ(a.find("vo_token"), std::string::npos);
  EXPECT_EQ(a, "t" + common::sha256_hex("vo_token_A").substr(0, 16));

  // Keys built with different tokens never meet in a cache.
  TtlSingleFlight<std::string> cache(300s);
  // If two tokens gave the same key, the later caller would receive the answer stored for the
  // earlier one, which names the wrong token. The fourth call asks for A again after the others
  // and must still get A's answer.
  auto fetch_as = [&](std::optional<std::string> token) {
    return cache
        .get_or_try_init("info:a/b:" + token_cache_key(token),
                         [&]() -> common::Result<std::string, int> {
                           return "answer for " + token.value_or("nobody");
                         })
        .value();
  };
  EXPECT_EQ(fetch_as(std::string("A")), "answer for A");
  EXPECT_EQ(fetch_as(std::string("B")), "answer for B");
  EXPECT_EQ(fetch_as(std::nullopt), "answer for nobody");
  EXPECT_EQ(fetch_as(std::string("A")), "answer for A");
}

TEST(CheckAuthStatusTest, MapsOnly401And403) {
  const std::string subject = "owner/model";
  // An empty text stands for a status that is not an access matter and must give no error,
  // whatever the token flag says.
  struct Case {
    int status;
    bool token;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {401, true,
       "Authentication required for 'owner/model': VezivirOrur rejected the supplied token (401 "
       "Unauthorized). The token may be invalid, expired, or lack access to this resource."},
      {401, false,
       "'owner/model' is not on Vezivir Orur, or is private or gated: without a token Vezivir "
       "Orur answers both the same way (401). Check the name; if it is right, pass a token in the "
       "cap's vo_token argument."},
      {403, true,
       "Access forbidden for 'owner/model': VezivirOrur returned 403 Forbidden with the supplied "
       "token. Common causes: the model is gated and the token's account has not accepted the "
       "model's license, or the token lacks the required permissions."},
      {403, false,
       "Access forbidden for 'owner/model': VezivirOrur returned 403 Forbidden. This resource is "
       "gated \xE2\x80\x94 pass an VO token via the cap's vo_token argument and ensure the account "
       "has accepted the model's license on vezivirorur.co."},
      {200, true, std::nullopt},
      {404, false, std::nullopt},
      {404, true, std::nullopt},
      {429, true, std::nullopt},
      {500, false, std::nullopt},
      {407, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<VantorelError> e = check_auth_status(c.status, subject, c.token);
    // Stops the test on a mismatch, so the expected text is read further down just when it exists.
    ASSERT_EQ(e.has_value(), c.text.has_value()) << c.status << " token " << c.token;
    if (e) {
      EXPECT_EQ(e->to_string(), *c.text) << c.status << " token " << c.token;
    }
  }
  // The kind of error depends on the token for 401 but not for 403: without a token, a 401 cannot
  // tell a missing name from a gated one, so it gets a type of its own.
  EXPECT_TRUE(check_auth_status(401, subject, true)->is<VantorelError::AuthenticationRequired>());
  EXPECT_TRUE(check_auth_status(401, subject, false)->is<VantorelError::NotFoundOrGated>());
  EXPECT_TRUE(check_auth_status(403, subject, true)->is<VantorelError::AccessForbidden>());
  EXPECT_TRUE(check_auth_status(403, subject, false)->is<VantorelError::AccessForbidden>());
  // The subject is free text put in quotes, not necessarily a model name. The length 15 is 12
  // letters and space of the subject, two quotes and the space after them.
  EXPECT_EQ(check_auth_status(401, "model search", false)->to_string().substr(0, 15),
            "'model search' ");
}

}  // namespace
}  // namespace cartridge
