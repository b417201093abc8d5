/*
 * Words the two kinds of token failure, once for display and once for debugging, each from kind_
 * and text_.
 */
#include "vek/api/auth_error.h"

#include <fmt/format.h>

namespace vek::api {

std::string AuthError::to_string() const {
  switch (kind_) {
    case Kind::kRefreshFunctionNotCallable:
      return "Refresh function: " + text_ + " is not callable";
    case Kind::kTokenRefreshFailure:
      return "Token refresh failed: " + text_;
  }
  return text_;
}

std::string AuthError::debug() const {
  const char* name = kind_ == Kind::kRefreshFunctionNotCallable ? "RefreshFunctionNotCallable"
                                                                : "TokenRefreshFailure";
  // The {:?} format quotes and escapes the text, as in TokenRefreshFailure("timed out").
  return fmt::format("{}({:?})", name, text_);
}

}  // namespace vek::api
