// Authentication settings: the four ways a group's token and refresher combine,
// and the refresher that always refuses.
#include "vek/client/auth_config.h"

#include <gtest/gtest.h>

#include <limits>

#include "vek/api/client_error.h"

namespace vek::client {
namespace {

using api::ClientError;

// Its token "t" matches no expected token in the table, so it would show up if maybe_new called
// refresh() itself instead of leaving that to the first use.
class FixedRefresher : public TokenRefresher {
 public:
  common::Result<FreshToken, AuthError> refresh() override { return FreshToken{"t", 1}; }
};

TEST(AuthConfigTest, MaybeNewCombinesTokenExpiryAndRefresher) {
  auto refresher = std::make_shared<FixedRefresher>();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<uint64_t> expiry;
    bool with_refresher;
    bool expect_config;
    std::string want_token;
    uint64_t want_expiry;
    bool want_err_refresher;
  };
  // A missing expiry means opposite things. With a refresher it becomes 0, already expired, so the
  // first use renews; without one it becomes the largest uint64_t, so the token is never seen as
  // expired. An expiry that is given is kept, even with no token: 77 stays 77 beside an empty
  // token.
  const Case cases[] = {
      {"refresher and token", "abc", 500, true, true, "abc", 500, false},
      {"refresher, token without expiry", "abc", std::nullopt, true, true, "abc", 0, false},
      {"refresher alone refreshes at once", std::nullopt, std::nullopt, true, true, "", 0, false},
      {"refresher with expiry only", std::nullopt, 77, true, true, "", 77, false},
      {"token alone never expires", "abc", std::nullopt, false, true, "abc", kMax, true},
      {"token with expiry, no refresher", "abc", 900, false, true, "abc", 900, true},
      {"nothing: no authentication", std::nullopt, std::nullopt, false, false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = AuthConfig::maybe_new(c.token, c.expiry, c.with_refresher ? refresher : nullptr);
    ASSERT_EQ(config.has_value(), c.expect_config);
    // The line above has already checked that an empty result was expected here, and there is
    // nothing further to look at.
    if (!config) continue;
    EXPECT_EQ(config->token, c.want_token);
    EXPECT_EQ(config->expiry, c.want_expiry);
    ASSERT_NE(config->refresher, nullptr);
    // Without a refresher the config still holds a non-null one that refuses, so callers need no
    // null check. A refresher that was passed in must come back as the same object.
    if (c.want_err_refresher) {
      EXPECT_NE(dynamic_cast<ErrTokenRefresher*>(config->refresher.get()), nullptr);
    } else {
      EXPECT_EQ(config->refresher, refresher);
    }
  }
}

TEST(AuthConfigTest, ErrTokenRefresherAlwaysRefusesWithTheSameText) {
  ErrTokenRefresher refresher;
  // The second call shows that a refusal leaves no state behind that would change the next answer.
  for (int i = 0; i < 2; ++i) {
    auto result = refresher.refresh();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AuthError::Kind::kRefreshFunctionNotCallable);
    EXPECT_EQ(result.error().to_string(),
              "Refresh function: Token refresh not expected is not callable");
  }
}

TEST(AuthConfigTest, ErrorTextsNest) {
  AuthError failure = AuthError::token_refresh_failure("route down");
  EXPECT_EQ(failure.to_string(), "Token refresh failed: route down");
  EXPECT_EQ(failure.debug(), "TokenRefreshFailure(\"route down\")");
  // Each layer puts its own prefix before the text of the error it wraps, so the innermost reason
  // stays at the end.
  ClientError wrapped =
      api::MiddlewareError{ClientError(ClientError::AuthError{failure}).to_generic()};
  EXPECT_EQ(wrapped.to_string(),
            "Request middleware error: Auth error: Token refresh failed: route down");
  // The query string is cut from the printed URL, so signed parameters do not end up in error
  // texts.
  EXPECT_EQ(ClientError::from_request_failure(
                api::RequestFailure::from_status(404, "http://h/x?sig=secret"))
                .to_string(),
            "Request error: HTTP status client error (404 Not Found), domain: http://h/x");
  // A failure raised while building the request has no URL, and the text says "no-url" in its
  // place.
  EXPECT_EQ(ClientError::from_request_failure(
                api::RequestFailure{api::RequestFailure::Kind::kBuild, "builder error", {}, {}})
                .to_string(),
            "Request error: builder error, domain: no-url");
}

}  // namespace
}  // namespace vek::client
