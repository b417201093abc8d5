// How the retry loop of a CAS call judges one attempt: a response status or a
// failed send becomes success, a retryable failure or a fatal failure, with the
// label and log level of its log line. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/transport_error.h"
#include "vek/runtime/logging.h"

namespace vek::client {

enum class RetryVerdict { kFatal, kRetryable };

struct RetryJudgement {
  std::string_view label;
  runtime::logging::Level level;
  RetryVerdict verdict;
  bool operator==(const RetryJudgement&) const = default;
};

// The per-call switches that change how statuses are judged.
struct RetrySwitches {
  bool no_retry_on_429 = false;
  bool retry_on_403 = false;
  bool expected_416 = false;
  bool expected_404 = false;
};

// None for a success: any status below 400 or above 599.
std::optional<RetryJudgement> judge_status(int status, const RetrySwitches& switches);

// A send that produced no response. A failure raised by a middleware is fatal;
// of the HTTP layer's failures, connect failures, time-outs and failures while
// the request was sent or before the answer arrived (the connection closed or
// an I/O error) are retryable, and everything else (building the request,
// redirects, reading or decoding the body, the caller's cancellation) is fatal.
RetryJudgement judge_send_failure(const http::TransportError& error, bool raised_by_middleware);

// The value of an "X-Request-Id" header when it consists of visible ASCII and
// tabs only, else the empty text.
std::string request_id_for_log(std::optional<std::string_view> header);

// "{label}: "{api}" api call failed (request id {id}[, retry {attempt}]): {error}".
std::string status_failure_message(std::string_view label, std::string_view api_tag,
                                   std::string_view request_id, uint64_t attempt,
                                   std::string_view error_text);
// "{label}: {api} api call failed[ (retry {attempt})]: {error}".
std::string send_failure_message(std::string_view label, std::string_view api_tag, uint64_t attempt,
                                 std::string_view error_text);
// "Request Success: {api} api call succeeded (request id {id}[, retry {attempt}])."
std::string success_message(std::string_view api_tag, std::string_view request_id,
                            uint64_t attempt);

}  // namespace vek::client
