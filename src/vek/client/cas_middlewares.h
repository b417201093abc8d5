// The plain middlewares of the CAS HTTP clients: the https-to-http rewrite for
// a Unix-socket proxy, the session header and the response log. None keeps
// mutable state; none fails a request.
#pragma once

#include <string>

#include "vek/client/middleware.h"

namespace vek::client {

// An "https" URL becomes "http" (the rest unchanged), logged as "Rewriting URL
// scheme for Unix socket proxy".
class HttpsToHttpMiddleware final : public Middleware {
 public:
  SendResult handle(http::Request request, RequestExtensions& extensions,
                    const Next& next) override;
};

// Sets "X-Vek-Session-Id" to the session id, replacing any value.
class SessionMiddleware final : public Middleware {
 public:
  explicit SessionMiddleware(std::string session_id) : session_id_(std::move(session_id)) {}
  SendResult handle(http::Request request, RequestExtensions& extensions,
                    const Next& next) override;

 private:
  const std::string session_id_;
};

// Logs "Received CAS response" with the response's "X-Request-Id" (empty when
// missing or not visible ASCII) and status, or "Request error" on a failed
// send; passes the outcome on unchanged.
class LoggingMiddleware final : public Middleware {
 public:
  SendResult handle(http::Request request, RequestExtensions& extensions,
                    const Next& next) override;
};

inline constexpr const char* kSessionIdHeader = "X-Vek-Session-Id";
inline constexpr const char* kRequestIdHeader = "X-Request-Id";

}  // namespace vek::client
