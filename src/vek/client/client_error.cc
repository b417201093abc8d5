/*
 * Builds the errors that carry more than a text and renders each kind behind its own prefix.
 */
#include "vek/client/client_error.h"

namespace vek::client {

ClientError ClientError::auth_error(const AuthError& error) {
  ClientError e(Kind::kAuthError, error.to_string());
  // The typed error is kept beside its text, so callers can still inspect it through auth().
  e.auth_ = error;
  return e;
}

ClientError ClientError::request_error(std::string error_text, std::string_view url,
                                       std::optional<int> status) {
  ClientError e(Kind::kRequestError, std::move(error_text));
  // Without a '?' find gives npos and the whole URL is kept; "?a=1" leaves nothing and becomes
  // "no-url".
  std::string_view domain = url.substr(0, url.find('?'));
  e.domain_ = domain.empty() ? std::string("no-url") : std::string(domain);
  e.status_ = status;
  return e;
}

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::kInternalError:
      return "Internal error: " + inner_;
    case Kind::kAuthError:
      return "Auth error: " + inner_;
    case Kind::kRequestError:
      return "Request error: " + inner_ + ", domain: " + domain_;
    case Kind::kMiddlewareError:
      return "Request middleware error: " + inner_;
  }
  // Reached only if kind_ holds none of the enumerators.
  return inner_;
}

}  // namespace vek::client
