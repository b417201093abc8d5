// Standard reason phrases of HTTP status codes.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The standard reason phrase of `status` ("Service Unavailable" for 503), or
// "" for a code without one.
std::string_view canonical_reason(int status);

// "503 Service Unavailable": the code, a blank and its reason phrase; the code
// alone when it has no phrase.
std::string status_text(int status);

}  // namespace http
