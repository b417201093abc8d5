// RequestFailure: an HTTP request of the CAS client that got no usable answer, as the CAS layer
// keeps it: the stage that failed (or the failing status of an answer), the description, and
// the URL of the request while it is still attached.
//
// The URL is kept apart from the description so that it can be dropped (see
// ClientError::from_request_failure): presigned URLs carry credentials in their query. Plain
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/transport_error.h"

namespace vek::api {

struct RequestFailure {
  enum class Kind {
    kBuild,     // the request could not be built
    kConnect,   // no connection could be made
    kTimeout,   // a time limit ran out
    kSend,      // sending the request or waiting for the answer failed
    kRedirect,  // a redirect could not be followed
    kBody,      // reading the body failed
    kDecode,    // the body could not be decoded (or parsed as the expected record)
    kStatus,    // the server answered with a failing status
    kCancelled,
    kOther,
  };

  Kind kind = Kind::kOther;
  std::string description;
  std::optional<std::uint16_t> status;  // kStatus only
  std::optional<std::string> url;

  // A failing answer: "HTTP status client error (404 Not Found)" for 4xx, "HTTP status server
  // error (...)" for 5xx, "HTTP status error (...)" otherwise.
  static RequestFailure from_status(std::uint16_t status, std::optional<std::string> url);
  // A failure of the HTTP layer, its kind carried over.
  static RequestFailure from_transport(const http::TransportError& error,
                                       std::optional<std::string> url);

  // The description, followed by " for url (<url>)" while a URL is attached.
  std::string to_string() const;
  // "RequestFailure { kind: Status, status: Some(404), url: None, description: \"...\" }"
  std::string debug() const;

  bool operator==(const RequestFailure&) const = default;
};

std::string_view request_failure_kind_name(RequestFailure::Kind kind);

}  // namespace vek::api
