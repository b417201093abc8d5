#include "vek/client/auth_middleware.h"

#include <chrono>
#include <limits>
#include <utility>

#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;

namespace {
constexpr uint64_t kRefreshMarginSecs = 30;

// Every byte visible ASCII, a tab, or 128 and above.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 32 && c != 127)) continue;
    return false;
  }
  return true;
}
}  // namespace

uint64_t system_epoch_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

common::Result<std::string, AuthError> TokenProvider::get_valid_token() {
  uint64_t now = clock_();
  // Saturating: a token that never expires stays valid whatever the clock says.
  uint64_t limit = now > std::numeric_limits<uint64_t>::max() - kRefreshMarginSecs
                       ? std::numeric_limits<uint64_t>::max()
                       : now + kRefreshMarginSecs;
  if (expiry_ > limit) return token_;
  auto fresh = refresher_->refresh();
  if (!fresh.ok()) {
    std::string err = fresh.error().debug();
    logging::log_event(logging::Level::kWarn, {{"message", "Token refresh failed"}, {"err", err}});
    return common::err(std::move(fresh).error());
  }
  // A token that cannot travel in a header would make every send fail at the
  // HTTP layer; refuse it like a failed renewal and keep the old state.
  if (!valid_header_value(fresh.value().token)) {
    AuthError error =
        AuthError::token_refresh_failure("refreshed token is not a valid header value");
    std::string err = error.debug();
    logging::log_event(logging::Level::kWarn, {{"message", "Token refresh failed"}, {"err", err}});
    return common::err(std::move(error));
  }
  token_ = std::move(fresh.value().token);
  expiry_ = fresh.value().expiry;
  std::string new_expiry = std::to_string(expiry_);
  logging::log_event(logging::Level::kInfo,
                     {{"message", "Token refreshed"}, {"new_expiry", new_expiry}});
  return token_;
}

AuthMiddleware::AuthMiddleware(const AuthConfig& config, EpochSecondsClock clock)
    : state_(std::make_shared<Guarded>(config, std::move(clock))) {}

common::Result<std::string, AuthError> AuthMiddleware::get_token() {
  std::lock_guard lock(state_->mu);
  return state_->provider.get_valid_token();
}

SendResult AuthMiddleware::handle(http::Request request, RequestExtensions& extensions,
                                  const Next& next) {
  auto token = get_token();
  if (!token.ok()) {
    return common::err(SendError::from_middleware(ClientError::AuthError{token.error()}));
  }
  return next.run(with_header_set(request, "authorization", "Bearer " + token.value(), true),
                  extensions);
}

}  // namespace vek::client
