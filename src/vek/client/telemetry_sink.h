// TelemetrySink: posts telemetry envelopes to the CAS telemetry route, fire and
// forget, under one bound on the telemetry requests in flight for the whole
// process. A full bound drops the event instead of queueing it; every failure is
// logged and the event dropped, nothing is retried.
//
// A sink is immutable after construction and safe to use from any thread.
// Detached sends run on blocking threads of the context's runtime and keep what
// they need (url, client) alive themselves. Log lines carry the target
// "vek_telemetry".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vek/client/middleware.h"
#include "vek/client/telemetry_envelope.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::client {

// The API tag of telemetry requests.
inline constexpr const char* kTelemetryApi = "cas::telemetry";
// The log target of the telemetry of transfers.
inline constexpr std::string_view kTelemetryLogTarget = "vek_telemetry";

// The one counter of telemetry requests in flight in this process.
std::atomic<uint64_t>& telemetry_in_flight();
// The flush budget of the shutdown drain, in whole milliseconds; 0 until a
// telemetry is created. The last writer wins.
void set_telemetry_flush_budget(uint64_t millis);
uint64_t telemetry_flush_budget();

// A claim on an in-flight counter, given back when destroyed.
class TelemetrySlot {
 public:
  explicit TelemetrySlot(std::atomic<uint64_t>& counter) : counter_(&counter) {}
  TelemetrySlot(TelemetrySlot&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)) {}
  TelemetrySlot& operator=(TelemetrySlot&&) = delete;
  TelemetrySlot(const TelemetrySlot&) = delete;
  ~TelemetrySlot() {
    if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<uint64_t>* counter_;
};

class TelemetrySink {
 public:
  // `in_flight` must outlive the sink and every send it starts (the process
  // counter does).
  TelemetrySink(std::string url, config::Duration request_timeout, runtime::VekContext context,
                ClientWithMiddleware client, std::atomic<uint64_t>& in_flight,
                uint64_t max_in_flight);

  const std::string& url() const { return url_; }

  // A slot while fewer than max in flight are taken; none at the bound.
  std::optional<TelemetrySlot> acquire_slot() const;

  // Starts sending on the runtime and returns at once; drops the envelope,
  // with a log line, when no slot is free.
  void submit_detached(TelemetryEnvelope envelope) const;

  // Sends and waits at most `budget`; past it the request is abandoned with a
  // log line. A zero budget sends detached instead.
  void submit_awaited(TelemetryEnvelope envelope, config::Duration budget) const;

 private:
  void log_full(const std::string& event) const;

  const std::string url_;
  const config::Duration request_timeout_;
  const runtime::VekContext context_;
  const ClientWithMiddleware client_;
  std::atomic<uint64_t>& in_flight_;
  const uint64_t max_in_flight_;
};

namespace sink {

// One telemetry request: POST of the serialised envelope as "application/json"
// through `client` (so with its middlewares and default headers), limited to
// `request_timeout`. The answer's body is not read. Logs the outcome; never
// fails. `stop` abandons the request.
void send(const std::string& url, const ClientWithMiddleware& client,
          const TelemetryEnvelope& envelope, config::Duration request_timeout,
          std::stop_token stop = {});

}  // namespace sink

// Waits, on the calling thread, until `counter` is 0 or `budget` has passed,
// looking every 2 ms; a zero budget returns at once. Logs when it gives up.
void drain_in_flight(const std::atomic<uint64_t>& counter, std::chrono::milliseconds budget);

// The runtime's pre-shutdown drain: drain_in_flight on the process counter with
// the process flush budget.
void drain_before_runtime_shutdown();

}  // namespace vek::client
