/*
 * Posts telemetry envelopes on the runtime's blocking tasks and drops them, without a retry, when
 * too many are in flight or a send fails. Both submit methods first take a slot in a shared
 * counter; a detached submit gives the slot to its task, an awaited one keeps it for the length of
 * the call. sink::send makes the request and reports the outcome only to the log. At shutdown,
 * drain_before_runtime_shutdown polls the counter until it reaches zero or the flush budget has
 * run out.
 */
#include "vek/client/telemetry_sink.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "http/request.h"
#include "vek/runtime/logging.h"

namespace vek::client {
namespace {

namespace logging = runtime::logging;

// The counter cannot be waited on with a time limit, so drain_in_flight sleeps this long between
// looks; a drain may therefore notice the last finished request, or its deadline, about this much
// late.
constexpr auto kDrainPoll = std::chrono::milliseconds(2);

// Zero, the value until a budget is set, makes the drain at shutdown return without waiting.
std::atomic<uint64_t> g_flush_budget_ms{0};

std::chrono::milliseconds to_millis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d.to_chrono());
}

// A wait the clocks can add to `now` without overflowing; longer ones are as good as endless.
std::chrono::nanoseconds bounded_wait(config::Duration d) {
  // A hundred years is about 3.2e18 ns, and a signed 64-bit count holds about 9.2e18, which leaves
  // room for the clock's present value.
  return std::min<std::chrono::nanoseconds>(d.to_chrono(), std::chrono::hours(24 * 365 * 100));
}

}  // namespace

std::atomic<uint64_t>& telemetry_in_flight() {
  // One counter serves the whole process, created on first use; sinks keep a reference to the
  // counter they are given, so it has to outlive them.
  static std::atomic<uint64_t> counter{0};
  return counter;
}

void set_telemetry_flush_budget(uint64_t millis) {
  g_flush_budget_ms.store(millis, std::memory_order_release);
}

uint64_t telemetry_flush_budget() { return g_flush_budget_ms.load(std::memory_order_acquire); }

TelemetrySink::TelemetrySink(std::string url, config::Duration request_timeout,
                             runtime::VekContext context, ClientWithMiddleware client,
                             std::atomic<uint64_t>& in_flight, uint64_t max_in_flight)
    : url_(std::move(url)),
      request_timeout_(request_timeout),
      context_(std::move(context)),
      client_(std::move(client)),
      in_flight_(in_flight),
      max_in_flight_(max_in_flight) {}

std::optional<TelemetrySlot> TelemetrySink::acquire_slot() const {
  uint64_t current = in_flight_.load(std::memory_order_acquire);
  while (current < max_in_flight_) {
    // The count is raised only from a value just seen below the limit, so two threads cannot both
    // take the last place. With a limit of 4 and a count of 3, one stores 4; the other's exchange
    // fails, reloads current as 4 and leaves the loop. A limit of 0 refuses every submit.
    if (in_flight_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return TelemetrySlot(in_flight_);
    }
  }
  return std::nullopt;
}

void TelemetrySink::log_full(const std::string& event) const {
  logging::log_event(logging::Level::kDebug,
                     {{"message", fmt::format("dropping telemetry: {} requests already in flight",
                                              max_in_flight_)},
                      {"event", event},
                      {"target", kTelemetryLogTarget}});
}

void TelemetrySink::submit_detached(TelemetryEnvelope envelope) const {
  std::optional<TelemetrySlot> slot = acquire_slot();
  if (!slot) {
    log_full(envelope.event);
    return;
  }
  if (!context_.runtime) return;  // nowhere to run: the slot goes back at once
  // The slot travels with the task, so it is given back when the task ends or
  // when a runtime that shuts down drops it unstarted.
  context_.runtime->spawn_blocking([url = url_, client = client_, timeout = request_timeout_,
                                    envelope = std::move(envelope),
                                    slot = std::make_shared<TelemetrySlot>(std::move(*slot))]() {
    sink::send(url, client, envelope, timeout);
  });
}

void TelemetrySink::submit_awaited(TelemetryEnvelope envelope, config::Duration budget) const {
  // A zero budget means not waiting at all, so the envelope takes the detached path and its slot
  // stays with the task.
  if (budget == config::Duration{}) {
    submit_detached(std::move(envelope));
    return;
  }
  // This slot belongs to the call, not to the task: once the budget runs out and the method
  // returns, the abandoned send no longer counts as in flight and a drain does not wait for it.
  std::optional<TelemetrySlot> slot = acquire_slot();
  if (!slot) {
    log_full(envelope.event);
    return;
  }
  if (!context_.runtime) return;
  // The name is copied first because the envelope is moved into the task, and the time-out message
  // below still needs it.
  std::string event = envelope.event;
  auto stop = std::make_shared<std::stop_source>();
  auto task = context_.runtime->spawn_blocking(
      [url = url_, client = client_, timeout = request_timeout_, envelope = std::move(envelope),
       token = stop->get_token()]() { sink::send(url, client, envelope, timeout, token); });
  // The calling thread blocks here for up to the budget. After that the stop request reaches the
  // send through its token, and the method returns without waiting for the task to wind down.
  if (!task.wait_for(bounded_wait(budget))) {
    stop->request_stop();
    logging::log_event(
        logging::Level::kDebug,
        {{"message", fmt::format("telemetry flush exceeded its {} budget; abandoning",
                                 config::duration_debug(budget))},
         {"event", event},
         {"target", kTelemetryLogTarget}});
  }
}

namespace sink {

void send(const std::string& url, const ClientWithMiddleware& client,
          const TelemetryEnvelope& envelope, config::Duration request_timeout,
          std::stop_token stop) {
  auto body = envelope.serialize();
  if (!body.ok()) {
    logging::log_event(logging::Level::kDebug,
                       {{"message", "telemetry payload failed to serialize; dropping"},
                        {"event", envelope.event},
                        {"error", body.error()},
                        {"target", kTelemetryLogTarget}});
    return;
  }
  http::Request request("POST", url);
  request.header("Content-Type", "application/json");
  request.body(std::move(body).value());
  request.timeout(to_millis(request_timeout));
  RequestExtensions extensions;
  extensions.api = kTelemetryApi;
  // Passing the token on with the request is what lets submit_awaited abandon a send that is
  // already under way.
  extensions.stop = std::move(stop);
  auto sent = client.send(std::move(request), std::move(extensions));
  if (!sent.ok()) {
    logging::log_event(logging::Level::kInfo, {{"message", "telemetry send failed; dropping"},
                                               {"event", envelope.event},
                                               {"error", sent.error().to_string()},
                                               {"target", kTelemetryLogTarget}});
    return;
  }
  const int status = sent.value().status();
  const std::string status_text = std::to_string(status);
  // Only 2xx counts as accepted; a redirect status that comes back from the client is logged as a
  // rejection like any 4xx or 5xx.
  if (status >= 200 && status <= 299) {
    logging::log_event(logging::Level::kInfo, {{"message", "telemetry accepted"},
                                               {"event", envelope.event},
                                               {"status", status_text},
                                               {"target", kTelemetryLogTarget}});
  } else {
    logging::log_event(logging::Level::kDebug, {{"message", "telemetry rejected; dropping"},
                                                {"event", envelope.event},
                                                {"status", status_text},
                                                {"target", kTelemetryLogTarget}});
  }
}

}  // namespace sink

void drain_in_flight(const std::atomic<uint64_t>& counter, std::chrono::milliseconds budget) {
  if (budget <= std::chrono::milliseconds::zero()) return;
  const auto start = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  const auto deadline =
      budget < room ? start + budget : std::chrono::steady_clock::time_point::max();
  for (;;) {
    const uint64_t left = counter.load(std::memory_order_acquire);
    // The count is looked at before the clock, so requests that finish during the last sleep end
    // the drain quietly even if the deadline has passed meanwhile.
    if (left == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      logging::log_event(
          logging::Level::kDebug,
          {{"message",
            fmt::format("telemetry flush gave up with {} request(s) still in flight", left)},
           {"target", kTelemetryLogTarget}});
      return;
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

void drain_before_runtime_shutdown() {
  const uint64_t budget = telemetry_flush_budget();
  if (budget == 0) return;
  const uint64_t cap = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
  // Only the process-wide counter is watched; requests of a sink built on a different counter are
  // not waited for.
  drain_in_flight(telemetry_in_flight(),
                  std::chrono::milliseconds(static_cast<int64_t>(std::min(budget, cap))));
}

}  // namespace vek::client
