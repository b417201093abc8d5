// Authentication settings of the CAS client: the bearer token in use, its
// expiry, and the source of fresh tokens (TokenRefresher), with the error of a
// refresh (AuthError, shared with the CAS client's errors).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "vek/api/auth_error.h"

namespace vek::client {

using api::AuthError;

// A fresh token and its expiry in seconds since the Unix epoch.
struct FreshToken {
  std::string token;
  uint64_t expiry = 0;
};

// A source of fresh tokens, shared between threads. refresh() may run several
// times at once; an implementation holds no lock across it and keeps no token.
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  virtual common::Result<FreshToken, AuthError> refresh() = 0;
};

// The refresher of a token given without a way to renew it: always refuses,
// without any request.
class ErrTokenRefresher final : public TokenRefresher {
 public:
  common::Result<FreshToken, AuthError> refresh() override;
};

struct AuthConfig {
  std::string token;  // may be empty: the first request then refreshes it
  uint64_t expiry = 0;
  std::shared_ptr<TokenRefresher> refresher;  // never null

  // None when neither a token nor a refresher is given. A refresher without an
  // expiry gives expiry 0 (refresh at once); a token without refresher uses an
  // ErrTokenRefresher and, without expiry, never expires.
  static std::optional<AuthConfig> maybe_new(std::optional<std::string> token,
                                             std::optional<uint64_t> expiry,
                                             std::shared_ptr<TokenRefresher> refresher);
};

}  // namespace vek::client
