// AuthMiddleware: puts the CAS bearer token on every request and renews the
// token, through the TokenRefresher, once it is within 30 seconds of its
// expiry.
//
// The token state sits behind one mutex per middleware, held across a renewal
// (never across the send), so concurrent requests that find the token expired
// wait for one renewal and then use its token. A failed renewal fails only the
// request in hand, which is never sent; the next request tries again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/client/auth_config.h"
#include "vek/client/middleware.h"

namespace vek::client {

// Whole seconds since the Unix epoch.
using EpochSecondsClock = std::function<uint64_t()>;
uint64_t system_epoch_seconds();

class TokenProvider {
 public:
  TokenProvider(const AuthConfig& config, EpochSecondsClock clock)
      : token_(config.token),
        expiry_(config.expiry),
        refresher_(config.refresher),
        clock_(std::move(clock)) {}

  // The token when its expiry is more than 30 s away, else a renewed one (used
  // even when its own expiry is near). The caller holds the provider's mutex.
  common::Result<std::string, AuthError> get_valid_token();

 private:
  std::string token_;
  uint64_t expiry_;
  std::shared_ptr<TokenRefresher> refresher_;
  EpochSecondsClock clock_;
};

class AuthMiddleware final : public Middleware {
 public:
  explicit AuthMiddleware(const AuthConfig& config, EpochSecondsClock clock = system_epoch_seconds);

  common::Result<std::string, AuthError> get_token();
  SendResult handle(http::Request request, RequestExtensions& extensions,
                    const Next& next) override;

 private:
  struct Guarded {
    std::mutex mu;
    TokenProvider provider GUARDED_BY(mu);
    Guarded(const AuthConfig& c, EpochSecondsClock clock) : provider(c, std::move(clock)) {}
  };
  std::shared_ptr<Guarded> state_;
};

}  // namespace vek::client
