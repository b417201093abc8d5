// Process-wide libcurl state: global initialisation and the share handle that
// holds the connection, DNS and TLS-session caches of every transfer.
#pragma once

#include <curl/curl.h>

namespace http::detail {

// Initialises libcurl once. False when it fails or has no TLS support.
bool curl_library_ready();

// The process-wide share handle (never freed). Only valid after
// curl_library_ready() returned true.
CURLSH* shared_caches();

}  // namespace http::detail
