/*
 * Maps a status or a transport failure to a label, a log level and a verdict, and builds the
 * matching log lines. The status rules are tested in order and the first match wins, so the
 * per-call switches come before the general rules they override. Attempts are counted from 0, and
 * the texts mention a retry only from 1 on.
 */
#include "vek/client/retry_judgement.h"

#include <fmt/format.h>

namespace vek::client {

namespace {
using runtime::logging::Level;

constexpr RetryJudgement kFatalClient{"Fatal Client Error", Level::kError, RetryVerdict::kFatal};
constexpr RetryJudgement kRetryableClient{"Retryable Client Error", Level::kInfo,
                                          RetryVerdict::kRetryable};

// Attempt 0 adds nothing and attempt 2 adds ", retry 2", which fits inside the parentheses after
// the request id.
std::string retry_note(uint64_t attempt) {
  return attempt > 0 ? fmt::format(", retry {}", attempt) : std::string();
}
}  // namespace

std::optional<RetryJudgement> judge_status(int status, const RetrySwitches& s) {
  if (status < 400 || status > 599) return std::nullopt;
  // An expected 416 or 404 is still fatal; the switch only changes the label and lowers the level
  // from error to info. The 403 switch, by contrast, changes the verdict.
  if (status == 416 && s.expected_416) {
    return RetryJudgement{"Reached end of reconstruction 416 (Range Not Satisfiable)", Level::kInfo,
                          RetryVerdict::kFatal};
  }
  if (status == 404 && s.expected_404) {
    return RetryJudgement{"Not Found (cache miss)", Level::kInfo, RetryVerdict::kFatal};
  }
  if (status == 403 && s.retry_on_403) {
    return RetryJudgement{"Retry on 403 (Forbidden) enabled)", Level::kInfo,
                          RetryVerdict::kRetryable};
  }
  // Stops the remaining 4xx codes except 408 and 429, so a plain 403 ends here while 408 goes on
  // to the last line.
  if (status <= 499 && status != 408 && status != 429) {
    return RetryJudgement{"Fatal Error", Level::kError, RetryVerdict::kFatal};
  }
  // Singled out from the 5xx codes because repeating the call won't add the feature; the shard
  // upload takes this status as a sign to fall back.
  if (status == 501) return RetryJudgement{"Not Implemented", Level::kInfo, RetryVerdict::kFatal};
  if (status == 429 && s.no_retry_on_429) {
    return RetryJudgement{"Too Many Requests (retry on 429 disabled)", Level::kError,
                          RetryVerdict::kFatal};
  }
  // Left over are 408, 429 when its retry is allowed, and the 5xx codes other than 501.
  return RetryJudgement{"Retryable Error", Level::kInfo, RetryVerdict::kRetryable};
}

RetryJudgement judge_send_failure(const http::TransportError& error, bool raised_by_middleware) {
  using Kind = http::TransportError::Kind;
  // Tested first, so the transport error's kind has no say in a middleware failure.
  if (raised_by_middleware) return kFatalClient;
  switch (error.kind) {
    case Kind::Connect:
    case Kind::Timeout:
    case Kind::Send:
      return kRetryableClient;
    case Kind::Build:
    case Kind::Redirect:
    case Kind::Body:
    case Kind::Decode:
    case Kind::Cancelled:
    case Kind::Other:
      return kFatalClient;
  }
  return kFatalClient;
}

std::string request_id_for_log(std::optional<std::string_view> header) {
  if (!header) return {};
  for (char c : *header) {
    // Plain char may be signed; without the cast a byte such as 0x80 would compare as negative.
    // One byte outside space to tilde, other than a tab, drops the whole id.
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return {};
  }
  return std::string(*header);
}

std::string status_failure_message(std::string_view label, std::string_view api_tag,
                                   std::string_view request_id, uint64_t attempt,
                                   std::string_view error_text) {
  return fmt::format("{}: \"{}\" api call failed (request id {}{}): {}", label, api_tag, request_id,
                     retry_note(attempt), error_text);
}

std::string send_failure_message(std::string_view label, std::string_view api_tag, uint64_t attempt,
                                 std::string_view error_text) {
  // There is no request id without a response, so the retry number brings its own parentheses.
  if (attempt > 0) {
    return fmt::format("{}: {} api call failed (retry {}): {}", label, api_tag, attempt,
                       error_text);
  }
  return fmt::format("{}: {} api call failed: {}", label, api_tag, error_text);
}

std::string success_message(std::string_view api_tag, std::string_view request_id,
                            uint64_t attempt) {
  return fmt::format("Request Success: {} api call succeeded (request id {}{}).", api_tag,
                     request_id, retry_note(attempt));
}

}  // namespace vek::client
