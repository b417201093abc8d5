/*
 * Turns a failing HTTP status or an error of the HTTP layer into a RequestFailure and renders it
 * as text. Both factories store the URL in its own field instead of adding it to the description,
 * so to_string and debug show it only while it is still set. The status is filled in for server
 * answers alone; transport failures leave it empty.
 */
#include "vek/api/request_failure.h"

#include <fmt/format.h>

#include "http/status_reason.h"

namespace vek::api {

RequestFailure RequestFailure::from_status(std::uint16_t status, std::optional<std::string> url) {
  // Values outside 400 to 599 fall through to the plain wording: 404 gives "client error", 503
  // "server error", 302 just "error".
  const char* family = status >= 400 && status < 500   ? "client error"
                       : status >= 500 && status < 600 ? "server error"
                                                       : "error";
  return RequestFailure{Kind::kStatus,
                        fmt::format("HTTP status {} ({})", family, http::status_text(status)),
                        status, std::move(url)};
}

RequestFailure RequestFailure::from_transport(const http::TransportError& error,
                                              std::optional<std::string> url) {
  using K = http::TransportError::Kind;
  // Stays in force if error.kind matches no case. The switch has no default, so a compiler can
  // warn when a new transport kind is left out.
  Kind kind = Kind::kOther;
  switch (error.kind) {
    case K::Build:
      kind = Kind::kBuild;
      break;
    case K::Connect:
      kind = Kind::kConnect;
      break;
    case K::Timeout:
      kind = Kind::kTimeout;
      break;
    case K::Send:
      kind = Kind::kSend;
      break;
    case K::Redirect:
      kind = Kind::kRedirect;
      break;
    case K::Body:
      kind = Kind::kBody;
      break;
    case K::Decode:
      kind = Kind::kDecode;
      break;
    case K::Cancelled:
      kind = Kind::kCancelled;
      break;
    case K::Other:
      kind = Kind::kOther;
      break;
  }
  return RequestFailure{kind, error.text, std::nullopt, std::move(url)};
}

std::string RequestFailure::to_string() const {
  if (!url) return description;
  return fmt::format("{} for url ({})", description, *url);
}

std::string_view request_failure_kind_name(RequestFailure::Kind kind) {
  switch (kind) {
    case RequestFailure::Kind::kBuild:
      return "Build";
    case RequestFailure::Kind::kConnect:
      return "Connect";
    case RequestFailure::Kind::kTimeout:
      return "Timeout";
    case RequestFailure::Kind::kSend:
      return "Send";
    case RequestFailure::Kind::kRedirect:
      return "Redirect";
    case RequestFailure::Kind::kBody:
      return "Body";
    case RequestFailure::Kind::kDecode:
      return "Decode";
    case RequestFailure::Kind::kStatus:
      return "Status";
    case RequestFailure::Kind::kCancelled:
      return "Cancelled";
    case RequestFailure::Kind::kOther:
      return "Other";
  }
  // Reached only for a value outside the enumerators, where running off the end of the function
  // would be undefined behaviour.
  return "Other";
}

std::string RequestFailure::debug() const {
  // {:?} quotes and escapes the text, so a line break inside it cannot split a log line.
  return fmt::format("RequestFailure {{ kind: {}, status: {}, url: {}, description: {:?} }}",
                     request_failure_kind_name(kind),
                     status ? fmt::format("Some({})", *status) : "None",
                     url ? fmt::format("Some({:?})", *url) : "None", description);
}

}  // namespace vek::api
