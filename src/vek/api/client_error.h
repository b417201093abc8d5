// ClientError: the one error of the CAS client, with the error values it carries.
//
// Every case has a fixed display text; a case that wraps another error shows that error's own
// display text in its place. Some cases expose the wrapped error as their cause (source()).
// Values own what they hold and may move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "vek/api/auth_error.h"
#include "vek/api/request_failure.h"
#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"

namespace vek::api {

// A free-form error: a message and the display texts of the errors that caused it, nearest
// first. Displays as its message alone.
struct GenericError {
  std::string message;
  std::vector<std::string> causes;

  const std::string& to_string() const { return message; }
  bool operator==(const GenericError&) const = default;
};

// A URL that does not parse; the text says why.
struct UrlParseError {
  std::string message;
  const std::string& to_string() const { return message; }
  bool operator==(const UrlParseError&) const = default;
};

// A failure inside the request pipeline: raised by a pipeline step (or code running inside the
// request), or a send that failed in the HTTP layer.
struct MiddlewareError {
  std::variant<GenericError, RequestFailure> error;

  std::string to_string() const;
  const RequestFailure* request_failure() const { return std::get_if<RequestFailure>(&error); }
  bool operator==(const MiddlewareError&) const = default;
};

class ClientError {
 public:
  struct FormatError {
    core::CoreError error;
  };
  struct ConfigurationError {
    std::string message;
  };
  struct InvalidRange {};
  struct InvalidResponse {
    std::string message;
  };
  struct InvalidArguments {};
  struct FileNotFound {
    core::DataHash hash;
  };
  struct IOError {
    core::IoError error;
  };
  struct InvalidShardKey {
    std::string message;
  };
  struct InternalError {
    GenericError error;
  };
  struct Other {
    std::string message;
  };
  struct ParseError {
    UrlParseError error;
  };
  struct RequestMiddlewareError {
    MiddlewareError error;
  };
  struct RequestError {
    RequestFailure error;  // without its URL
    std::string domain;
  };
  struct ShardDedupDBError {
    std::string message;
  };
  struct VORBNotFound {
    core::DataHash hash;
  };
  struct PresignedUrlExpirationError {};
  struct Cloned {
    std::string message;
  };
  struct AuthError {
    api::AuthError error;
  };
  struct CredentialHelper {
    GenericError error;
  };
  struct InvalidRepoType {
    std::string message;
  };
  struct InvalidKey {
    std::string message;
  };
  struct CacheError {
    std::string message;
  };

  // In case order.
  using Variant =
      std::variant<FormatError, ConfigurationError, InvalidRange, InvalidResponse, InvalidArguments,
                   FileNotFound, IOError, InvalidShardKey, InternalError, Other, ParseError,
                   RequestMiddlewareError, RequestError, ShardDedupDBError, VORBNotFound,
                   PresignedUrlExpirationError, Cloned, AuthError, CredentialHelper,
                   InvalidRepoType, InvalidKey, CacheError>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> ClientError(V&& v) : v_(std::forward<V>(v)) {}

  // Conversions that wrap their payload.
  ClientError(core::CoreError e) : v_(FormatError{std::move(e)}) {}
  ClientError(UrlParseError e) : v_(ParseError{std::move(e)}) {}
  ClientError(MiddlewareError e) : v_(RequestMiddlewareError{std::move(e)}) {}

  // A failed request: the URL loses its query and, so cut, becomes the domain text ("no-url"
  // without a URL); the failure keeps no URL. Neither part shows the query.
  static ClientError from_request_failure(RequestFailure failure);
  static ClientError other(std::string message) { return Other{std::move(message)}; }

  // The HTTP status of a RequestError made from a failing answer, or of a
  // RequestMiddlewareError wrapping one; nothing for every other error.
  std::optional<std::uint16_t> status() const;

  // This error as a free-form error (its display text), for code that must fail from inside
  // the request pipeline; it comes back wrapped in RequestMiddlewareError.
  GenericError to_generic() const;

  std::string to_string() const;
  // The case name, followed by its payload in parentheses.
  std::string debug() const;
  // Display text of the wrapped cause (FormatError, IOError, ParseError,
  // RequestMiddlewareError, AuthError); nothing for the other cases.
  std::optional<std::string> source() const;

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }

 private:
  Variant v_;
};

template <typename T>
using ClientResult = common::Result<T, ClientError>;

// The URL without its query: everything from the first "?" before the fragment up to the "#"
// (or the end) removed.
std::string strip_url_query(std::string_view url);

}  // namespace vek::api
