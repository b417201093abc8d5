// TransportError: a request that got no usable answer from the server.
//
// The kind says at which stage the transfer failed, which is what callers
// decide retries on: a request that could not be built, a connection that
// could not be made, a time-out, a failure while the request was being sent
// (or before any answer arrived), a redirect that could not be followed, a
// failure while the body was being read or decoded, or a cancellation asked
// for by the caller. The text is the HTTP layer's description. Plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct TransportError {
  enum class Kind { Build, Connect, Timeout, Send, Redirect, Body, Decode, Cancelled, Other };

  Kind kind = Kind::Other;
  std::string text;

  const std::string& to_string() const { return text; }
  bool operator==(const TransportError&) const = default;
};

// "build", "connect", "timeout", "send", "redirect", "body", "decode",
// "cancelled", "other": for logs and test output.
std::string_view kind_name(TransportError::Kind kind);

// The error of a transfer cancelled by its caller.
TransportError cancelled_error();

// The read time-out's errors: no data at all for `window`, or fewer than
// `min_bytes` moved in it (a trickle below the low-speed limit).
TransportError read_stall_error(std::chrono::milliseconds window);
TransportError read_too_slow_error(std::chrono::milliseconds window, uint64_t min_bytes);
// Whether `error` is read_stall_error's: nothing arrived for a whole window.
bool is_read_stall(const TransportError& error);

}  // namespace http
