/*
 * Builds the transfer errors that have fixed wording and names each kind for logs. A silent
 * connection and a trickling one both get the kind Timeout, so only the opening words of the text
 * tell them apart.
 */
#include "http/transport_error.h"

namespace http {
namespace {

// Shared by read_stall_error and is_read_stall, so that a change of wording cannot separate the
// two.
constexpr std::string_view kNoData = "Operation timed out: no data received for ";

}  // namespace

std::string_view kind_name(TransportError::Kind kind) {
  switch (kind) {
    case TransportError::Kind::Build:
      return "build";
    case TransportError::Kind::Connect:
      return "connect";
    case TransportError::Kind::Timeout:
      return "timeout";
    case TransportError::Kind::Send:
      return "send";
    case TransportError::Kind::Redirect:
      return "redirect";
    case TransportError::Kind::Body:
      return "body";
    case TransportError::Kind::Decode:
      return "decode";
    case TransportError::Kind::Cancelled:
      return "cancelled";
    case TransportError::Kind::Other:
      return "other";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "other";
}

TransportError cancelled_error() {
  return TransportError{TransportError::Kind::Cancelled, "request cancelled"};
}

TransportError read_stall_error(std::chrono::milliseconds window) {
  return TransportError{TransportError::Kind::Timeout,
                        std::string(kNoData) + std::to_string(window.count()) + " ms"};
}

TransportError read_too_slow_error(std::chrono::milliseconds window, uint64_t min_bytes) {
  return TransportError{TransportError::Kind::Timeout,
                        "Operation too slow: less than " + std::to_string(min_bytes) +
                            " bytes moved in " + std::to_string(window.count()) + " ms"};
}

// Text from read_too_slow_error starts with "Operation too slow", so it gives false here despite
// its equal kind.
bool is_read_stall(const TransportError& error) {
  return error.kind == TransportError::Kind::Timeout && error.text.starts_with(kNoData);
}

}  // namespace http
