/*
 * Three stages of the request chain, each of which hands its request on through next.run and
 * returns what comes back. Two of them may change the request first, in its URL scheme or its
 * session header; the third leaves it alone and logs the outcome once the rest of the chain has
 * returned.
 */
#include "vek/client/cas_middlewares.h"

#include <string>
#include <utility>

#include "vek/client/retry_judgement.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;

SendResult HttpsToHttpMiddleware::handle(http::Request request, RequestExtensions& extensions,
                                         const Next& next) {
  const std::string& url = request.url();
  if (url.starts_with("https:")) {
    // Drops the six characters of "https:" and keeps all that follows, so host, path and query
    // stay as they were.
    std::string rewritten = "http:" + url.substr(6);
    logging::log_event(logging::Level::kInfo,
                       {{"message", "Rewriting URL scheme for Unix socket proxy"},
                        {"original_scheme", "https"},
                        {"new_scheme", "http"},
                        {"url", rewritten}});
    // url may refer into request, so the new text is built in its own string before request is
    // replaced.
    request = with_url(request, std::move(rewritten));
  }
  return next.run(std::move(request), extensions);
}

SendResult SessionMiddleware::handle(http::Request request, RequestExtensions& extensions,
                                     const Next& next) {
  return next.run(with_header_set(request, kSessionIdHeader, session_id_), extensions);
}

SendResult LoggingMiddleware::handle(http::Request request, RequestExtensions& extensions,
                                     const Next& next) {
  // Copied before the send, because extensions goes down the chain by reference and a later stage
  // could change it.
  std::string api = extensions.api ? std::string(*extensions.api) : std::string("none");
  SendResult result = next.run(std::move(request), extensions);
  if (result.ok()) {
    std::string request_id = request_id_for_log(result.value().header(kRequestIdHeader));
    std::string status = std::to_string(result.value().status());
    logging::log_event(logging::Level::kInfo, {{"message", "Received CAS response"},
                                               {"api", api},
                                               {"request_id", request_id},
                                               {"status_code", status}});
  } else {
    std::string err = result.error().to_string();
    logging::log_event(logging::Level::kWarn,
                       {{"message", "Request error"}, {"api", api}, {"err", err}});
  }
  return result;
}

}  // namespace vek::client
