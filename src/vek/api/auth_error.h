// AuthError: a failure of the CAS token layer, raised when a fresh token cannot be had.
#pragma once

#include <string>
#include <utility>

namespace vek::api {

class AuthError {
 public:
  enum class Kind { kRefreshFunctionNotCallable, kTokenRefreshFailure };

  static AuthError refresh_function_not_callable(std::string text) {
    return AuthError(Kind::kRefreshFunctionNotCallable, std::move(text));
  }
  static AuthError token_refresh_failure(std::string text) {
    return AuthError(Kind::kTokenRefreshFailure, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Refresh function: {} is not callable" / "Token refresh failed: {}".
  std::string to_string() const;
  // The variant's name with the text as its one field.
  std::string debug() const;

  bool operator==(const AuthError&) const = default;

 private:
  AuthError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace vek::api
