// TransferTelemetry: reports the progress and outcome of one remote CAS
// client's transfers to the CAS service: heartbeats while a transfer runs and
// one terminal event when it ends, each a TelemetryEnvelope posted through the
// client's TelemetrySink. Telemetry never delays or fails a transfer: failures
// are logged and the event dropped; only emit_terminal waits, and at most the
// final flush timeout.
//
// Held through std::shared_ptr by the CAS client and whoever reports through
// it. The heartbeat task holds the telemetry and its owner weakly, and ends at
// stop_heartbeat, at the terminal event, or once either is gone (noticed when
// it wakes up; destroying the telemetry wakes it at once). Every method is
// thread-safe; of several terminal calls exactly the first sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"
#include "vek/client/http_client_builder.h"
#include "vek/client/middleware.h"
#include "vek/client/telemetry_envelope.h"
#include "vek/client/telemetry_sink.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/native/vek_runtime.h"

namespace vek::client {

// The user agent of events whose client names no usable one.
inline constexpr const char* kTelemetryUserAgent = "vek-client/1.7.0";
// The route of telemetry events on the CAS endpoint.
inline constexpr const char* kTelemetryPath = "/v1/telemetry";

// The telemetry URL of `endpoint`: its scheme ("http" or "https"), host and
// port with the path kTelemetryPath; none for anything else.
struct TelemetryTarget {
  std::string url;
  std::string host;
};
std::optional<TelemetryTarget> telemetry_target(std::string_view endpoint);

class TransferTelemetry {
 public:
  // The payload of one heartbeat of `owner` with sequence number `seq`; none to skip it.
  template <typename Owner>
  using MetricsSource = std::function<std::optional<nlohmann::json>(Owner& owner, uint64_t seq)>;

  // None, without a log line, when `off` is set, telemetry is disabled in the
  // configuration, or `endpoint` is no http or https URL with a host. Else a
  // telemetry whose events go to the endpoint's telemetry route through
  // `client`; sets the process's flush budget and registers the runtime's
  // pre-shutdown drain.
  static std::shared_ptr<TransferTelemetry> maybe_new(const runtime::VekContext& context,
                                                      std::string_view endpoint,
                                                      std::string_view session_id, bool off,
                                                      ClientWithMiddleware client,
                                                      const CustomHeaders& custom_headers);

  TransferTelemetry(const TransferTelemetry&) = delete;
  TransferTelemetry& operator=(const TransferTelemetry&) = delete;
  // Wakes a sleeping heartbeat task so that it ends now rather than at its next tick.
  ~TransferTelemetry();

  // Starts the heartbeat on a blocking thread of `runtime`: it sleeps heartbeat
  // after, then calls `source` and emits what it gives, once per heartbeat
  // interval. Nothing starts when heartbeat after is zero; a zero heartbeat
  // interval sends the first heartbeat only (back to back would be a spin). A heartbeat already
  // running is forgotten, not stopped.
  template <typename Owner>
  static void start_heartbeat(const std::shared_ptr<TransferTelemetry>& self,
                              const std::shared_ptr<runtime::VekRuntime>& runtime,
                              const std::shared_ptr<Owner>& owner, MetricsSource<Owner> source) {
    start_heartbeat_erased(
        self, runtime, std::weak_ptr<void>(owner),
        [source = std::move(source)](const std::shared_ptr<void>& o, uint64_t seq) {
          return source(*static_cast<Owner*>(o.get()), seq);
        });
  }
  // Stops a running heartbeat task; without one it does nothing.
  void stop_heartbeat();

  // Sends a heartbeat with `metrics`, detached; dropped after the terminal event.
  void emit_heartbeat(nlohmann::json metrics);
  // The terminal event, sent and waited for at most the final flush timeout
  // (sent detached when that timeout is zero). Only the first terminal call sends.
  void emit_terminal(const std::string& event, nlohmann::json metrics);
  // The terminal event, sent without waiting. Only the first terminal call sends.
  void emit_terminal_detached(const std::string& event, nlohmann::json metrics);
  bool terminal_sent() const { return terminal_sent_.load(std::memory_order_acquire); }

  // An envelope of this telemetry, stamped now.
  TelemetryEnvelope envelope(const std::string& event, nlohmann::json metrics) const;

  // Raises the peak concurrency to `active` when it is higher.
  void raise_peak_concurrency(uint64_t active);
  uint64_t peak_concurrency() const { return peak_concurrency_.load(std::memory_order_acquire); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start_; }

  const std::string& session_id() const { return session_id_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::string& endpoint_host() const { return endpoint_host_; }
  const std::string& transfer_id() const { return transfer_id_; }
  const TelemetrySink& sink() const { return sink_; }

 private:
  struct Heartbeat;
  using ErasedSource =
      std::function<std::optional<nlohmann::json>(const std::shared_ptr<void>&, uint64_t)>;

  TransferTelemetry(std::string session_id, std::string user_agent, std::string endpoint_host,
                    TelemetrySink sink, const config::VekConfig& config);

  static void start_heartbeat_erased(const std::shared_ptr<TransferTelemetry>& self,
                                     const std::shared_ptr<runtime::VekRuntime>& runtime,
                                     std::weak_ptr<void> owner, ErasedSource source);
  static void run_heartbeat(std::weak_ptr<TransferTelemetry> weak_self, std::weak_ptr<void> owner,
                            ErasedSource source, std::shared_ptr<Heartbeat> heartbeat,
                            config::Duration after, config::Duration interval);
  // Whether this call is the first terminal one; stops the heartbeat if so.
  bool claim_terminal();

  const std::string session_id_;
  const std::string user_agent_;
  const std::string endpoint_host_;
  const std::string transfer_id_;
  const TelemetrySink sink_;
  const std::chrono::steady_clock::time_point start_;
  const config::Duration final_flush_timeout_;
  const config::Duration heartbeat_after_;
  const config::Duration heartbeat_interval_;
  std::atomic<uint64_t> peak_concurrency_{0};
  std::mutex heartbeat_mu_;
  std::shared_ptr<Heartbeat> heartbeat_ GUARDED_BY(heartbeat_mu_);
  std::atomic<bool> terminal_sent_{false};
};

}  // namespace vek::client
