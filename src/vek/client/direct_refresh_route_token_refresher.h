// DirectRefreshRouteTokenRefresher: the TokenRefresher that asks the hub's Vek token route for
// a fresh CAS token.
//
// Every fetch is one GET of exactly the route URL through the route's client (which adds the
// route's headers and the session id), retried by a RetryWrapper tagged "vek-token" with the
// context's retry settings: 408, 429 and 5xx other than 501 are retried, as is an answer whose
// body cannot be read or parsed as CasJWTInfo; other failing statuses end the fetch at once.
// The refresher keeps no token and no lock: several fetches may run at once.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "http/request.h"
#include "vek/api/client_error.h"
#include "vek/client/auth_config.h"
#include "vek/client/cas_jwt_info.h"
#include "vek/client/middleware.h"
#include "vek/client/retry_wrapper.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::client {

// A hook that may amend each request to the route before it is sent. Its failure counts like a
// failed send (final).
class CredentialHelper {
 public:
  virtual ~CredentialHelper() = default;
  virtual common::Result<http::Request, ClientError> fill_credentials(http::Request request) = 0;
};

class DirectRefreshRouteTokenRefresher final : public TokenRefresher {
 public:
  // `retry_hooks` replaces the real back-off sleep and jitter (tests).
  DirectRefreshRouteTokenRefresher(std::string route_url, runtime::VekContext ctx,
                                   ClientWithMiddleware client,
                                   std::shared_ptr<CredentialHelper> credential_helper = nullptr,
                                   Sleeper sleeper = {}, RandomUnit random = {})
      : route_url_(std::move(route_url)),
        ctx_(std::move(ctx)),
        client_(std::move(client)),
        credential_helper_(std::move(credential_helper)),
        sleeper_(std::move(sleeper)),
        random_(std::move(random)) {}

  // One retried fetch of the route.
  common::Result<CasJWTInfo, ClientError> get_cas_jwt() const;

  // (accessToken, exp) of a fetch; its failure as TokenRefreshFailure with the ClientError's
  // text ("Token refresh failed: Request error: ...").
  common::Result<FreshToken, AuthError> refresh() override;

 private:
  const std::string route_url_;
  const runtime::VekContext ctx_;
  const ClientWithMiddleware client_;
  const std::shared_ptr<CredentialHelper> credential_helper_;
  const Sleeper sleeper_;
  const RandomUnit random_;
};

}  // namespace vek::client
