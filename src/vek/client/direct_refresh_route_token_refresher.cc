/*
 * Fetches a token by sending a GET through the middleware client inside a retry loop, then reduces
 * the parsed answer to the token and its expiry. get_cas_jwt does the network work and refresh
 * only translates its result. Both work from const members and a wrapper local to the call, so one
 * fetch leaves nothing behind for the next.
 */
#include "vek/client/direct_refresh_route_token_refresher.h"

#include <optional>
#include <utility>

namespace vek::client {

common::Result<CasJWTInfo, ClientError> DirectRefreshRouteTokenRefresher::get_cas_jwt() const {
  RetryWrapper wrapper = RetryWrapper::create(ctx_, "vek-token");
  if (sleeper_) wrapper.with_sleeper(sleeper_);
  if (random_) wrapper.with_random(random_);

  // Runs once per attempt, so each retry gets a newly built request and asks the credential helper
  // again instead of reusing credentials from the attempt that failed.
  auto send = [this](const RequestExtensions& extensions) -> SendResult {
    http::Request request("GET", route_url_);
    if (credential_helper_) {
      auto filled = credential_helper_->fill_credentials(std::move(request));
      if (!filled.ok()) return common::err(SendError::from_middleware(std::move(filled).error()));
      return client_.send(std::move(filled).value(), extensions);
    }
    return client_.send(std::move(request), extensions);
  };
  return std::move(wrapper).run_with_send_and_extract_json<CasJWTInfo>(
      send, [](std::string_view body) -> std::optional<CasJWTInfo> {
        auto parsed = read_cas_jwt_info(body);
        // An empty optional tells the wrapper that this body is unusable, which makes a garbled
        // answer count as a failed attempt; the parse error itself is dropped here.
        if (!parsed.ok()) return std::nullopt;
        return std::move(parsed).value();
      });
}

common::Result<FreshToken, AuthError> DirectRefreshRouteTokenRefresher::refresh() {
  auto jwt = get_cas_jwt();
  if (!jwt.ok()) return common::err(AuthError::token_refresh_failure(jwt.error().to_string()));
  return FreshToken{std::move(jwt->access_token), jwt->exp};
}

}  // namespace vek::client
