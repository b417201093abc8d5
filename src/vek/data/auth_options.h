// AuthOptions: how a download group reaches the CAS service. Every field is
// optional and unset at first; create_translator_config gives them their effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/headers.h"

namespace vek::data {

struct TokenRefreshRoute {
  std::string url;
  // Sent with every request to the route (for example its authorization).
  http::HeaderList headers;
};

struct TokenInfo {
  std::string token;
  uint64_t expiry = 0;  // seconds since the Unix epoch
};

struct AuthOptions {
  // Sent with every CAS request of the group.
  std::optional<http::HeaderList> custom_headers;
  // The route that issues CAS tokens, and the CAS endpoint when none is given.
  std::optional<TokenRefreshRoute> token_refresh_route;
  std::optional<std::string> endpoint;
  std::optional<TokenInfo> token_info;
};

}  // namespace vek::data
