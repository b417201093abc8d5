// The retry loop of every request to the model hub.
//
// retry_request() sends a request, decides from the outcome whether another
// attempt is worth making (classify()), waits a jittered, growing delay or what
// the server asked for in Retry-After (within a cap), writes one line per retry
// to standard error, and hands the last outcome to the caller, which maps
// statuses to errors. The loop never turns an outcome into an error itself.
//
// The waits, the random draws and the log line go through RetryHooks, so tests
// run the loop without waiting. Calls share nothing; the random generator of
// jitter() is per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/response.h"
#include "http/transport_error.h"

namespace net_retry {

// A response, or the transport error of a request that got none.
using Outcome = common::Result<http::Response, http::TransportError>;

struct RetryPolicy {
  // Delay before the second attempt when the server gives no Retry-After.
  std::chrono::milliseconds base_delay{0};
  // Largest computed backoff.
  std::chrono::milliseconds max_delay{0};
  // Largest delay taken from a server's Retry-After.
  std::chrono::milliseconds max_retry_after{0};
  // Attempts including the first; 0 counts as 1.
  uint32_t max_attempts = 1;

  // The delay after zero-based attempt `n`: max_delay for n above 126, else
  // the smaller of max_delay and base_delay * 2^n.
  std::chrono::milliseconds backoff_for(uint32_t n) const;
};

struct RetryVerdict {
  enum class Kind { Done, Retry };
  Kind kind;
  Outcome outcome;
  // For Retry: the reason of the log line, and the server's delay in whole
  // seconds from Retry-After when it gave a usable one.
  std::string reason;
  std::optional<uint64_t> server_delay_secs;
};

// Retry for time-outs, connect failures and failures while sending, and for
// statuses 408, 425, 429, 500, 502, 503 and 504; Done for everything else.
RetryVerdict classify(Outcome outcome);

// The delay a Retry-After value asks for, in whole seconds: an optional "+"
// and decimal digits, white space around them; none for anything else (an
// HTTP date, a negative or fractional number, a value with bytes outside
// visible ASCII and tab, a number beyond 64 bits).
std::optional<uint64_t> parse_retry_after(std::string_view value);

struct RetryHooks {
  // Waits `wait`; returns false when `stop` cut the wait short.
  std::function<bool(std::chrono::milliseconds wait, std::stop_token stop)> sleep;
  // A uniformly distributed whole number from 0 to `max`, both included.
  std::function<uint64_t(uint64_t max)> draw;
  // Writes one line (given without its line break).
  std::function<void(std::string_view line)> log;

  // Real sleeps, the per-thread generator and standard error.
  static const RetryHooks& system();
};

// Full jitter: `delay` in whole milliseconds, then a draw from 0 to that many
// milliseconds; a zero delay gives a zero wait without a draw.
std::chrono::milliseconds jitter(std::chrono::milliseconds delay,
                                 const std::function<uint64_t(uint64_t)>& draw);
// The same with the per-thread generator.
std::chrono::milliseconds jitter(std::chrono::milliseconds delay);

// Runs `make_request` (called once per attempt, each call building and sending
// a fresh request) under `policy`, and answers the last outcome. A stop
// request ends the loop at once with a Cancelled transport error: the stop is
// looked at before every attempt, also after a wait that ended as it came.
Outcome retry_request(const RetryPolicy& policy, std::string_view label,
                      const std::function<Outcome()>& make_request, std::stop_token stop = {},
                      const RetryHooks& hooks = RetryHooks::system());

}  // namespace net_retry
