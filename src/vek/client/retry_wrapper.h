// RetryWrapper: the retry loop of one CAS call.
//
// A caller makes a wrapper per call with the call's API tag, switches on the
// special cases it needs, optionally attaches the call's connection permit,
// and runs it with a function that makes the request and a function that turns
// a successful response into the call's value. Every attempt is judged
// (success, retryable or fatal failure), logged and reported to the permit;
// between retryable failures the wrapper sleeps a jittered exponential delay.
// The sleeper and the random source are injectable; without a sleeper of its own
// the wrapper's sleep ends early once its stop token is requested. A stop also
// abandons the attempt in flight (its send, and the body a JSON call reads), and
// the call ends without further waits (with_stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"
#include "vek/api/client_error.h"
#include "vek/api/connection_permit.h"
#include "vek/client/connection_permit.h"
#include "vek/client/middleware.h"
#include "vek/client/retry_delays.h"
#include "vek/client/retry_judgement.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::client {

// The longest JSON answer of the CAS service that is read; a longer one is a failed read.
inline constexpr size_t kMaxJsonBodyBytes = size_t{64} << 20;

using api::ClientError;

// The failure of one attempt.
struct RetryableRequestError {
  RetryVerdict verdict;
  ClientError error;

  static RetryableRequestError fatal(ClientError e) { return {RetryVerdict::kFatal, std::move(e)}; }
  static RetryableRequestError retryable(ClientError e) {
    return {RetryVerdict::kRetryable, std::move(e)};
  }
};

using Sleeper = std::function<void(std::chrono::nanoseconds)>;
// Uniform on [0, 1).
using RandomUnit = std::function<double()>;

class RetryWrapper {
 public:
  // Attempts and delays from the context's client settings, switches off.
  static RetryWrapper create(const runtime::VekContext& context, std::string_view api_tag);
  RetryWrapper(uint64_t max_attempts, std::chrono::nanoseconds base_delay,
               std::chrono::nanoseconds max_duration, std::string_view api_tag);

  RetryWrapper& no_retry_on_429(bool on = true) {
    switches_.no_retry_on_429 = on;
    return *this;
  }
  RetryWrapper& retry_on_403(bool on = true) {
    switches_.retry_on_403 = on;
    return *this;
  }
  RetryWrapper& expected_416(bool on = true) {
    switches_.expected_416 = on;
    return *this;
  }
  RetryWrapper& expected_404(bool on = true) {
    switches_.expected_404 = on;
    return *this;
  }
  RetryWrapper& log_errors_as_info(bool on = true) {
    log_errors_as_info_ = on;
    return *this;
  }
  // Replaces any earlier permit.
  RetryWrapper& with_connection_permit(ConnectionPermit permit,
                                       std::optional<uint64_t> byte_count_hint);
  // The same for a permit held through the CAS client's permit interface.
  RetryWrapper& with_connection_permit(std::unique_ptr<api::ConnectionPermit> permit,
                                       std::optional<uint64_t> byte_count_hint);
  RetryWrapper& with_sleeper(Sleeper sleeper) {
    sleeper_ = std::move(sleeper);
    return *this;
  }
  RetryWrapper& with_random(RandomUnit random) {
    random_ = std::move(random);
    return *this;
  }
  // Once `stop` is requested: the sleep between attempts ends, and the attempt's send and the
  // JSON body being read are abandoned (the HTTP client's Cancelled). The call then makes one
  // more attempt at once, whose failure is the call's answer: the call's attempt decides what a
  // stopped call answers (it refuses to send, as a middleware failure; a send made anyway is
  // Cancelled before any I/O). Attempts that fail once the call is stopped are reported to no
  // permit: their transfers were abandoned, not refused.
  RetryWrapper& with_stop(std::stop_token stop) {
    stop_ = std::move(stop);
    return *this;
  }

  // make_request() -> http::Request, called for each attempt;
  // process(http::Response) -> Result<T, RetryableRequestError>.
  template <typename T, typename MakeRequest, typename Process>
  common::Result<T, ClientError> run_and_process(const ClientWithMiddleware& client,
                                                 MakeRequest&& make_request, Process&& process) &&;

  // run_and_process for calls whose attempt does more than send one built request:
  // send(const RequestExtensions&) -> SendResult makes and sends the attempt's request itself
  // (a failure it raises before or after sending comes back as SendError::from_middleware
  // and is judged fatal).
  template <typename T, typename Send, typename Process>
  common::Result<T, ClientError> run_with_send(Send&& send, Process&& process) &&;
  // run_and_extract_json with an attempt that sends for itself, as in run_with_send.
  template <typename T, typename Send, typename Parse>
  common::Result<T, ClientError> run_with_send_and_extract_json(Send&& send, Parse&& parse) &&;

  // run_and_process whose step reads the whole body and parses it with
  // parse(body) -> optional<T>; a failed read or parse of a 2xx answer is
  // judged like a broken transfer.
  template <typename T, typename MakeRequest, typename Parse>
  common::Result<T, ClientError> run_and_extract_json(const ClientWithMiddleware& client,
                                                      MakeRequest&& make_request, Parse&& parse) &&;

  // Judges a response: returned for a status below 400 or above 599.
  common::Result<http::Response, RetryableRequestError> process_ok_response(
      uint64_t attempt, http::Response response) const;
  // Judges a send that produced no response.
  RetryableRequestError process_error_response(uint64_t attempt, const SendError& error) const;

  // Judges a failure while reading the body of an accepted answer from `url`: retryable for
  // connection, body, decoding and time-out failures, fatal otherwise.
  static RetryableRequestError body_failure(const http::TransportError& error,
                                            std::string_view url);

  // "RetryWrapper { max_attempts: .., ..., has_connection_permit: .. }".
  std::string debug() const;

 private:
  enum class AttemptOutcome { kSuccess, kRetryable, kFatal };

  void log_strategy() const;
  void permit_transfer_starting();
  void permit_report(AttemptOutcome outcome, uint64_t content_length);
  // Retries exhausted: reports the permit as failed, logs the final line.
  void give_up(const ClientError& error);
  // The sleep before the next attempt: the injected sleeper's, else one that a stop ends.
  void back_off(std::chrono::nanoseconds delay) const;

  uint64_t max_attempts_;
  std::chrono::nanoseconds base_delay_;
  std::chrono::nanoseconds max_duration_;
  RetrySwitches switches_;
  bool log_errors_as_info_ = false;
  std::string_view api_tag_;
  struct PermitSlot {
    std::optional<uint64_t> byte_count_hint;
    std::unique_ptr<api::ConnectionPermit> permit;
  };
  std::optional<PermitSlot> permit_slot_;
  // Empty: back_off waits on the stop token.
  Sleeper sleeper_;
  RandomUnit random_;
  std::stop_token stop_;
};

template <typename T, typename MakeRequest, typename Process>
common::Result<T, ClientError> RetryWrapper::run_and_process(const ClientWithMiddleware& client,
                                                             MakeRequest&& make_request,
                                                             Process&& process) && {
  return std::move(*this).template run_with_send<T>(
      [&client, &make_request](const RequestExtensions& extensions) {
        return client.send(make_request(), extensions);
      },
      std::forward<Process>(process));
}

template <typename T, typename Send, typename Process>
common::Result<T, ClientError> RetryWrapper::run_with_send(Send&& send, Process&& process) && {
  log_strategy();
  ExponentialRetryDelays delays =
      exponential_retry_delays(base_delay_, max_attempts_, max_duration_);
  uint64_t counter = 0;
  while (true) {
    const bool stopped = stop_.stop_requested();
    permit_transfer_starting();
    SendResult sent = send(RequestExtensions{api_tag_, stop_});
    uint64_t attempt = counter++;

    std::optional<common::Result<T, RetryableRequestError>> outcome;
    uint64_t content_length = 0;
    if (!sent.ok()) {
      outcome.emplace(common::err(process_error_response(attempt, sent.error())));
    } else {
      auto judged = process_ok_response(attempt, std::move(sent).value());
      if (!judged.ok()) {
        outcome.emplace(common::err(std::move(judged).error()));
      } else {
        http::Response response = std::move(judged).value();
        if (auto len = response.header("Content-Length")) {
          uint64_t v = 0;
          for (char c : *len) {
            if (c < '0' || c > '9') {
              v = 0;
              break;
            }
            v = v * 10 + static_cast<uint64_t>(c - '0');
          }
          content_length = v;
        }
        outcome.emplace(process(std::move(response)));
      }
    }

    if (outcome->ok()) {
      permit_report(AttemptOutcome::kSuccess, content_length);
      return std::move(*outcome).value();
    }
    RetryableRequestError failure = std::move(*outcome).error();
    if (stop_.stop_requested()) {
      // A stopped call ends with the failure of the attempt made once it was stopped, without a
      // wait: the one that the stop abandoned is followed by that attempt at once.
      if (stopped) return common::err(std::move(failure.error));
      continue;
    }
    if (failure.verdict == RetryVerdict::kFatal) {
      permit_report(AttemptOutcome::kFatal, 0);
      return common::err(std::move(failure.error));
    }
    permit_report(AttemptOutcome::kRetryable, 0);
    std::optional<std::chrono::nanoseconds> delay = delays.next();
    if (!delay) {
      give_up(failure.error);
      return common::err(std::move(failure.error));
    }
    back_off(jittered(*delay, random_()));
  }
}

template <typename T, typename MakeRequest, typename Parse>
common::Result<T, ClientError> RetryWrapper::run_and_extract_json(
    const ClientWithMiddleware& client, MakeRequest&& make_request, Parse&& parse) && {
  return std::move(*this).template run_with_send_and_extract_json<T>(
      [&client, &make_request](const RequestExtensions& extensions) {
        return client.send(make_request(), extensions);
      },
      std::forward<Parse>(parse));
}

template <typename T, typename Send, typename Parse>
common::Result<T, ClientError> RetryWrapper::run_with_send_and_extract_json(Send&& send,
                                                                            Parse&& parse) && {
  return std::move(*this).template run_with_send<T>(
      std::forward<Send>(send),
      [&parse, stop = stop_](http::Response response) -> common::Result<T, RetryableRequestError> {
        std::string url = response.effective_url();
        auto body = response.read_to_string_at_most(kMaxJsonBodyBytes, stop);
        if (!body.ok()) {
          // A stopped call abandons the transfer instead of letting it read out the body.
          if (stop.stop_requested()) response.cancel();
          return common::err(body_failure(body.error(), url));
        }
        std::optional<T> value = parse(std::string_view(body.value()));
        if (!value) {
          return common::err(body_failure(
              {http::TransportError::Kind::Decode, "error decoding response body"}, url));
        }
        return std::move(*value);
      });
}

}  // namespace vek::client
