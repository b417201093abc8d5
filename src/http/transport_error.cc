#include "http/transport_error.h"

namespace http {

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
  return "other";
}

TransportError cancelled_error() {
  return TransportError{TransportError::Kind::Cancelled, "request cancelled"};
}

}  // namespace http
