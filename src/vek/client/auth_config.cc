/*
 * Supplies the refusing refresher and decides which token, expiry and refresher a client starts
 * with.
 */
#include "vek/client/auth_config.h"

#include <limits>

#include "vek/runtime/logging.h"

namespace vek::client {

common::Result<FreshToken, AuthError> ErrTokenRefresher::refresh() {
  return common::err(AuthError::refresh_function_not_callable("Token refresh not expected"));
}

std::optional<AuthConfig> AuthConfig::maybe_new(std::optional<std::string> token,
                                                std::optional<uint64_t> expiry,
                                                std::shared_ptr<TokenRefresher> refresher) {
  if (refresher) {
    // A token given without an expiry also gets 0 here, so it is renewed before its first use.
    return AuthConfig{token.value_or(std::string()), expiry.value_or(0), std::move(refresher)};
  }
  if (token) {
    // A given expiry is kept, so once it comes near, the refresher is asked, refuses, and the
    // request fails.
    return AuthConfig{std::move(*token), expiry.value_or(std::numeric_limits<uint64_t>::max()),
                      std::make_shared<ErrTokenRefresher>()};
  }
  return std::nullopt;
}

}  // namespace vek::client
