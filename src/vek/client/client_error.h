// ClientError: the error of the CAS client. The transport layer so far
// produces one kind: an internal error wrapping a general error's text,
// displayed as "Internal error: {text}".
#pragma once

#include <string>
#include <utility>

namespace vek::client {

class ClientError {
 public:
  enum class Kind { kInternalError };

  static ClientError internal_error(std::string inner) {
    return ClientError(Kind::kInternalError, std::move(inner));
  }

  Kind kind() const { return kind_; }
  // The wrapped error's text.
  const std::string& inner() const { return inner_; }
  std::string to_string() const;

 private:
  ClientError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  std::string inner_;
};

}  // namespace vek::client
