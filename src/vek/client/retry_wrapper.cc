/*
 * Holds the retry policy of one API call and the steps around its attempts: judging a response or
 * a failed send, logging it, telling the connection permit and waiting. Failures come out as a
 * RetryableRequestError whose verdict says whether another attempt makes sense. The steps share
 * the permit slot: the final report moves the permit out, and later reports find it empty and do
 * nothing.
 */
#include "vek/client/retry_wrapper.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "http/status_reason.h"
#include "vek/client/api_connection_permit.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;

namespace {

// Each thread has its own engine, seeded once, so concurrent calls need no lock and don't share a
// sequence.
double thread_random_unit() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// A negative duration is shown as zero, since the unsigned conversion would turn it into a huge
// one.
std::string chrono_debug(std::chrono::nanoseconds d) {
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  return config::duration_debug(config::Duration::from_nanos(ns));
}

// The URL of a failed request, if the request had one.
std::optional<std::string> attached_url(std::string_view url) {
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

}  // namespace

RetryWrapper RetryWrapper::create(const runtime::VekContext& context, std::string_view api_tag) {
  const auto& client = context.config->client;
  return RetryWrapper(client.retry_max_attempts, client.retry_base_delay.to_chrono(),
                      client.retry_max_duration.to_chrono(), api_tag);
}

RetryWrapper::RetryWrapper(uint64_t max_attempts, std::chrono::nanoseconds base_delay,
                           std::chrono::nanoseconds max_duration, std::string_view api_tag)
    : max_attempts_(max_attempts),
      base_delay_(base_delay),
      max_duration_(max_duration),
      api_tag_(api_tag),
      random_(thread_random_unit) {}

// Wraps the concrete permit in the interface type, so both overloads end in the same slot.
RetryWrapper& RetryWrapper::with_connection_permit(ConnectionPermit permit,
                                                   std::optional<uint64_t> byte_count_hint) {
  return with_connection_permit(std::make_unique<ApiConnectionPermit>(std::move(permit)),
                                byte_count_hint);
}

RetryWrapper& RetryWrapper::with_connection_permit(std::unique_ptr<api::ConnectionPermit> permit,
                                                   std::optional<uint64_t> byte_count_hint) {
  // Replaces an earlier slot together with any permit still in it. The new permit may be null,
  // which is why the slot and the pointer are both tested before use.
  permit_slot_.emplace();
  permit_slot_->byte_count_hint = byte_count_hint;
  permit_slot_->permit = std::move(permit);
  return *this;
}

// The permit flag tells whether a slot was set up; it stays true after the permit has been spent
// or if it was null from the start.
std::string RetryWrapper::debug() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(
      "RetryWrapper {{ max_attempts: {}, base_delay: {}, max_duration: {}, no_retry_on_429: {}, "
      "retry_on_403: {}, expected_416: {}, expected_404: {}, log_errors_as_info: {}, api_tag: {}, "
      "has_connection_permit: {} }}",
      max_attempts_, chrono_debug(base_delay_), chrono_debug(max_duration_),
      b(switches_.no_retry_on_429), b(switches_.retry_on_403), b(switches_.expected_416),
      b(switches_.expected_404), b(log_errors_as_info_), logging::quoted(api_tag_),
      b(permit_slot_.has_value()));
}

void RetryWrapper::log_strategy() const {
  std::string text = debug();
  logging::log_event(logging::Level::kInfo, {{"message", "Retry strategy"}, {"retry", text}});
}

void RetryWrapper::permit_transfer_starting() {
  if (permit_slot_ && permit_slot_->permit) permit_slot_->permit->transfer_starting();
}

// Success and a fatal failure are final and use up the permit; a retryable failure keeps it for
// the next attempt. Calls after a final report have no effect.
void RetryWrapper::permit_report(AttemptOutcome outcome, uint64_t content_length) {
  if (!permit_slot_ || !permit_slot_->permit) return;
  switch (outcome) {
    case AttemptOutcome::kSuccess: {
      // Moving the permit into a local empties the slot before the report and destroys the permit
      // at the end of this case.
      std::unique_ptr<api::ConnectionPermit> permit = std::move(permit_slot_->permit);
      // The hint wins over the argument: with a hint of 500 and a content length of 20, 500 bytes
      // are reported.
      permit->report_completion(permit_slot_->byte_count_hint.value_or(content_length), true);
      break;
    }
    case AttemptOutcome::kRetryable:
      permit_slot_->permit->report_retryable_failure();
      break;
    case AttemptOutcome::kFatal: {
      std::unique_ptr<api::ConnectionPermit> permit = std::move(permit_slot_->permit);
      permit->report_completion(0, false);
      break;
    }
  }
}

// Closes the permit as failed when the attempts are used up. After retryable failures it is still
// in the slot, because permit_report leaves it there; after a fatal one it is gone and only the
// log line remains.
void RetryWrapper::give_up(const ClientError& error) {
  if (permit_slot_ && permit_slot_->permit) {
    std::unique_ptr<api::ConnectionPermit> permit = std::move(permit_slot_->permit);
    permit->report_completion(0, false);
  }
  logging::log(log_errors_as_info_ ? logging::Level::kInfo : logging::Level::kError,
               "No more retries; aborting: " + error.to_string());
}

void RetryWrapper::back_off(std::chrono::nanoseconds delay) const {
  // A sleeper that has been set replaces the real wait entirely, including its reaction to a stop
  // request.
  if (sleeper_) {
    sleeper_(delay);
    return;
  }
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  // Nobody notifies this condition, so the wait ends when the delay is over or a stop is
  // requested; the false predicate sends spurious wake-ups back to waiting. The result is dropped,
  // so a caller that must tell the two apart has to look at the stop token.
  never_notified.wait_for(lock, stop_, delay, [] { return false; });
}

// Takes any response that arrived, whatever its status. A success is logged and handed back with
// its body untouched; a 4xx or 5xx becomes an error with the verdict from judge_status.
common::Result<http::Response, RetryableRequestError> RetryWrapper::process_ok_response(
    uint64_t attempt, http::Response response) const {
  std::string request_id = request_id_for_log(response.header("X-Request-Id"));
  std::optional<RetryJudgement> judged = judge_status(response.status(), switches_);
  if (!judged) {
    logging::log(logging::Level::kInfo, success_message(api_tag_, request_id, attempt));
    return response;
  }
  int status = response.status();
  // judge_status returns a judgement only for 400 to 599, so anything below 500 is a client error
  // here, and the status fits the 16 bits it is cast to below.
  std::string kind = status < 500 ? "client" : "server";
  std::string error_text = "HTTP status " + kind + " error (" + http::status_text(status) + ")";
  std::string url = response.effective_url();
  std::string full_text = error_text + " for url (" + url + ")";
  // The info switch changes only the level of the line; the verdict returned below is the same
  // either way.
  logging::log(log_errors_as_info_ ? logging::Level::kInfo : judged->level,
               status_failure_message(judged->label, api_tag_, request_id, attempt, full_text));
  ClientError error = ClientError::from_request_failure(
      api::RequestFailure::from_status(static_cast<uint16_t>(status), attached_url(url)));
  return common::err(RetryableRequestError{judged->verdict, std::move(error)});
}

// g++ 12 takes the vector of the moved-from MiddlewareError (a variant) below for possibly
// uninitialized as it destroys it, in optimised builds: a false alarm, which this function alone
// is spared.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
RetryableRequestError RetryWrapper::process_error_response(uint64_t attempt,
                                                           const SendError& error) const {
  RetryJudgement judged = judge_send_failure(error.transport_error(), error.raised_by_middleware());
  std::string api(api_tag_);
  // Attempts count from 0, so attempt 0 with a maximum of 5 is logged as "1/5".
  std::string progress = std::to_string(attempt + 1) + "/" + std::to_string(max_attempts_);
  logging::log_event(logging::Level::kInfo,
                     {{"message", "Connection attempt " + progress}, {"api", api}});
  std::string text = error.to_string();
  logging::log(log_errors_as_info_ ? logging::Level::kInfo : judged.level,
               send_failure_message(judged.label, api_tag_, attempt, text));
  // A middleware's own failure travels as its text; the HTTP client's keeps its kind.
  api::MiddlewareError inner =
      error.raised_by_middleware()
          ? api::MiddlewareError{error.middleware_error()->to_generic()}
          : api::MiddlewareError{api::RequestFailure::from_transport(error.transport_error(), {})};
  return RetryableRequestError{judged.verdict, ClientError(std::move(inner))};
}
#pragma GCC diagnostic pop

// Builds the error without logging it or touching the permit. An empty address is left out of the
// error instead of being attached as empty text.
RetryableRequestError RetryWrapper::body_failure(const http::TransportError& error,
                                                 std::string_view url) {
  using K = http::TransportError::Kind;
  // Differs from judge_send_failure: Body and Decode failures are retryable here and fatal there,
  // while a Send failure is fatal here and retryable there.
  bool retryable = error.kind == K::Connect || error.kind == K::Body || error.kind == K::Decode ||
                   error.kind == K::Timeout;
  ClientError e =
      ClientError::from_request_failure(api::RequestFailure::from_transport(error, attached_url(url)));
  return retryable ? RetryableRequestError::retryable(std::move(e))
                   : RetryableRequestError::fatal(std::move(e));
}

}  // namespace vek::client
