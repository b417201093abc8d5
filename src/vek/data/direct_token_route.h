// The token route of a download group as the hub serves it: a
// DirectRefreshRouteTokenRefresher over the route URL, whose one retried fetch
// (get_cas_jwt) also gives the group its CAS endpoint and first token.
#pragma once

#include "vek/data/translator_config.h"

namespace vek::data {

TokenRouteFactory direct_refresh_token_route();

}  // namespace vek::data
