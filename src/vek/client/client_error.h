// ClientError: the error of the CAS client. The transport layer produces four
// kinds, each displayed with its own message:
//   InternalError      "Internal error: {text}"
//   AuthError          "Auth error: {auth error}"
//   RequestError       "Request error: {http error}, domain: {url without query | no-url}"
//   MiddlewareError    "Request middleware error: {text}"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vek/client/auth_config.h"

namespace vek::client {

class ClientError {
 public:
  enum class Kind { kInternalError, kAuthError, kRequestError, kMiddlewareError };

  static ClientError internal_error(std::string inner) {
    return ClientError(Kind::kInternalError, std::move(inner));
  }
  static ClientError auth_error(const AuthError& error);
  // An HTTP-client error: its text without the URL, the URL of the failed
  // request without its query ("no-url" when empty) and the status when the
  // error is a failing status.
  static ClientError request_error(std::string error_text, std::string_view url,
                                   std::optional<int> status = std::nullopt);
  // A failed send: the middleware's own error text, or the HTTP client's.
  static ClientError middleware_error(std::string inner) {
    return ClientError(Kind::kMiddlewareError, std::move(inner));
  }

  Kind kind() const { return kind_; }
  // The wrapped error's text.
  const std::string& inner() const { return inner_; }
  // RequestError: the domain; empty otherwise.
  const std::string& domain() const { return domain_; }
  // RequestError made from a failing status: that status.
  std::optional<int> status() const { return status_; }
  // AuthError: the wrapped error.
  const std::optional<AuthError>& auth() const { return auth_; }
  std::string to_string() const;

 private:
  ClientError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  std::string inner_;
  std::string domain_;
  std::optional<int> status_;
  std::optional<AuthError> auth_;
};

}  // namespace vek::client
