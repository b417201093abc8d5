// The payload of download telemetry: the metrics every heartbeat and summary of
// a download group carries, computed from the group's progress snapshot and the
// transfer telemetry's own counters, and the operations that hand them to the
// transfer telemetry. Sending, the envelope and the one-summary rule are the
// transfer telemetry's.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vek/api/client.h"
#include "vek/client/transfer_telemetry.h"
#include "vek/data/progress.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::data {

// The event name of a download group's summary.
inline constexpr const char* kDownloadSummaryEvent = "vek_download_summary";
inline constexpr const char* kTelemetryClientVersion = "1.7.0";

enum class Outcome { kOk, kError, kCancelled, kAborted, kDropped, kInProgress };

// "ok", "error", "cancelled", "aborted", "dropped", "in_progress".
std::string_view outcome_text(Outcome outcome);

// What a payload takes from the transfer telemetry.
struct TransferIdentity {
  std::string transfer_id;
  std::string endpoint_host;
  uint64_t duration_ms = 0;  // elapsed time, saturating
  uint64_t peak_concurrency = 0;

  static TransferIdentity of(const client::TransferTelemetry& telemetry);
};

struct CommonMetrics {
  uint32_t schema_version = 1;
  std::string direction;  // "download" or "upload"
  std::string transfer_id;
  bool terminal = false;
  uint64_t seq = 0;
  std::string client_version;
  std::string os;
  std::string arch;
  uint64_t cpu_count = 0;
  std::string endpoint_host;
  uint64_t duration_ms = 0;
  std::string outcome;
  std::string error_class;
  uint64_t n_files = 0;
  uint64_t total_bytes = 0;
  uint64_t total_bytes_completed = 0;
  uint64_t transfer_bytes = 0;
  uint64_t transfer_bytes_completed = 0;
  double throughput_bps = 0;
  double logical_throughput_bps = 0;
  double ewma_throughput_bps = 0;
  uint64_t peak_concurrency = 0;

  static CommonMetrics create(const TransferIdentity& identity,
                              const GroupProgressSnapshot& snapshot, uint64_t n_files,
                              Outcome outcome, std::string error_class, uint64_t seq, bool terminal,
                              bool download);
};

struct DownloadMetrics {
  CommonMetrics common;
  double expansion_ratio = 0;

  static DownloadMetrics create(const TransferIdentity& identity,
                                const GroupProgressSnapshot& snapshot, uint64_t n_files,
                                Outcome outcome, std::string error_class, uint64_t seq,
                                bool terminal);
};

// numerator / denominator rounded to 4 decimal places (halves away from zero);
// 0 when the quotient is not finite.
double rounded_ratio(double numerator, double denominator);

// The metrics as one JSON object, its members sorted by key. A payload that
// cannot be written as JSON becomes an empty object, with a debug log line.
nlohmann::json to_value(const DownloadMetrics& metrics);

// The summary payload: terminal, sequence number 0, direction download.
nlohmann::json download_metrics(const client::TransferTelemetry& telemetry,
                                const GroupProgressSnapshot& snapshot, uint64_t n_files,
                                Outcome outcome, std::string error_class);

// The client's transfer telemetry; none for a client that sends none.
std::shared_ptr<client::TransferTelemetry> telemetry_of(const api::Client& client);

// The summary of a group dropped before it was finished: outcome "ok" when all
// its items are complete, else "dropped"; sent without waiting. Nothing
// without telemetry.
void emit_download_abandoned(const api::Client& client, const GroupProgressSnapshot& snapshot,
                             uint64_t n_files, bool all_items_complete);

// The payload of one heartbeat of a session with `seq`: outcome "in_progress".
// Takes the session's report, which is also a speed sample.
template <typename Session>
nlohmann::json heartbeat_metrics(const client::TransferTelemetry& telemetry, Session& session,
                                 uint64_t seq) {
  GroupProgressSnapshot snapshot = session.report();
  return to_value(DownloadMetrics::create(TransferIdentity::of(telemetry), snapshot,
                                          session.n_items(), Outcome::kInProgress, "none", seq,
                                          false));
}

// Starts the heartbeat of `session` (anything with report() and n_items())
// on `telemetry`, which the session's client gave; nothing without telemetry.
// The heartbeat holds the session weakly, so it never keeps it alive; its
// payload source holds the telemetry, which therefore lives as long as the
// heartbeat.
template <typename Session>
void start_download_heartbeat(const runtime::VekContext& context,
                              const std::shared_ptr<Session>& session,
                              std::shared_ptr<client::TransferTelemetry> telemetry) {
  if (!telemetry) return;
  client::TransferTelemetry::MetricsSource<Session> source =
      [telemetry](Session& owner, uint64_t seq) -> std::optional<nlohmann::json> {
    return heartbeat_metrics(*telemetry, owner, seq);
  };
  client::TransferTelemetry::start_heartbeat<Session>(telemetry, context.runtime, session,
                                                      std::move(source));
}

}  // namespace vek::data
