/*
 * Packs a route URL, a context and an HTTP client into a token route whose `refresher` member and
 * `fetch` function work on one shared refresher object.
 */
#include "vek/data/direct_token_route.h"

#include <memory>
#include <utility>

#include "vek/client/direct_refresh_route_token_refresher.h"

namespace vek::data {

TokenRouteFactory direct_refresh_token_route() {
  return [](const std::string& url, const runtime::VekContext& context,
            client::ClientWithMiddleware route_client) {
    auto refresher =
        std::make_shared<client::DirectRefreshRouteTokenRefresher>(url, context, route_client);
    TokenRoute route;
    route.refresher = refresher;
    // Captures the shared pointer by value, so `fetch` stays usable after the route's own
    // `refresher` member is gone.
    route.fetch = [refresher]() -> common::Result<RouteToken, api::ClientError> {
      auto jwt = refresher->get_cas_jwt();
      if (!jwt.ok()) return common::err(std::move(jwt).error());
      client::CasJWTInfo info = std::move(jwt).value();
      return RouteToken{std::move(info.cas_url), info.exp, std::move(info.access_token)};
    };
    return route;
  };
}

}  // namespace vek::data
