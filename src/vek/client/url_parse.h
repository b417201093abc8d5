// Parsing the absolute URLs the CAS client sends requests to: routes built on the CAS
// endpoint and presigned object-storage URLs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/api/client_error.h"

namespace vek::client {

// The URL in its normalised form (as it is sent), or why it is no absolute URL:
// "relative URL without a base", "empty host", "invalid port number", "invalid IPv6 address",
// "invalid domain character", or the parser's own text for anything else.
common::Result<std::string, api::UrlParseError> parse_absolute_url(std::string_view text);

}  // namespace vek::client
