/*
 * Turns a download group's progress snapshot and the transfer telemetry's counters into one flat
 * JSON payload. The identity is read from the telemetry first, the metrics are computed from it
 * and the snapshot, and `to_value` then writes them out and tests that they can be serialized.
 * Summaries pass through `download_metrics`, with a fixed sequence number, while heartbeats call
 * the same steps with their own. No state is kept here between calls, so each payload describes
 * the moment its snapshot was taken.
 */
#include "vek/data/download_telemetry.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "vek/runtime/logging.h"

namespace vek::data {
namespace {

namespace logging = runtime::logging;

#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__)
// Chosen from the compiler's target macros, so it names the architecture the program was built
// for: an x86_64 build run under translation on an ARM machine still reports x86_64.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "x86";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#else
constexpr const char* kArch = "unknown";
#endif

// Scales, rounds and scales back: 1.23456 becomes 12345.6, then 12346, then 1.2346. Infinity and
// NaN become 0, which lets callers divide by zero without a test of their own.
double rounded(double x) {
  if (!std::isfinite(x)) return 0;
  const double scaled = x * 10000.0;
  // Beyond the range where four decimals exist in a double, x is already whole.
  if (!std::isfinite(scaled)) return x;
  return std::round(scaled) / 10000.0;
}

// The average in bytes, not bits, per second: 1500 bytes in 2000 ms give 750. The product is
// formed as a double because `bytes * 1000` could overflow 64 bits.
double per_second(uint64_t bytes, uint64_t duration_ms) {
  if (duration_ms == 0) return 0;
  return rounded_ratio(static_cast<double>(bytes) * 1000.0, static_cast<double>(duration_ms));
}

}  // namespace

std::string_view outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kError:
      return "error";
    case Outcome::kCancelled:
      return "cancelled";
    case Outcome::kAborted:
      return "aborted";
    case Outcome::kDropped:
      return "dropped";
    case Outcome::kInProgress:
      return "in_progress";
  }
  // Reached only by a value that is none of the enumerators. With no default case in the switch,
  // compilers can warn when a new outcome is left out.
  return "error";
}

TransferIdentity TransferIdentity::of(const client::TransferTelemetry& telemetry) {
  const auto elapsed = telemetry.elapsed();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // What is left after the whole seconds; the division below takes it to be in nanoseconds. An
  // elapsed 2.345678901 s gives whole = 2 and part = 345, so ms = 2345.
  const auto nanos = (elapsed - secs).count();
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t whole = secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
  const uint64_t part = nanos < 0 ? 0 : static_cast<uint64_t>(nanos) / 1'000'000;
  // `(kMax - part) / 1000` is the largest number of seconds for which `whole * 1000 + part` still
  // fits, so the test must come before the multiplication.
  const uint64_t ms = whole > (kMax - part) / 1000 ? kMax : whole * 1000 + part;
  return TransferIdentity{telemetry.transfer_id(), telemetry.endpoint_host(), ms,
                          telemetry.peak_concurrency()};
}

double rounded_ratio(double numerator, double denominator) {
  return rounded(numerator / denominator);
}

CommonMetrics CommonMetrics::create(const TransferIdentity& identity,
                                    const GroupProgressSnapshot& snapshot, uint64_t n_files,
                                    Outcome outcome, std::string error_class, uint64_t seq,
                                    bool terminal, bool download) {
  CommonMetrics m;
  m.direction = download ? "download" : "upload";
  m.transfer_id = identity.transfer_id;
  m.terminal = terminal;
  m.seq = seq;
  m.client_version = kTelemetryClientVersion;
  m.os = kOs;
  m.arch = kArch;
  // The standard library may return 0 here when it cannot tell the number of processors.
  m.cpu_count = std::thread::hardware_concurrency();
  m.endpoint_host = identity.endpoint_host;
  m.duration_ms = identity.duration_ms;
  m.outcome = std::string(outcome_text(outcome));
  m.error_class = std::move(error_class);
  m.n_files = n_files;
  m.total_bytes = snapshot.total_bytes;
  m.total_bytes_completed = snapshot.total_bytes_completed;
  m.transfer_bytes = snapshot.transfer_bytes;
  m.transfer_bytes_completed = snapshot.transfer_bytes_completed;
  // Both averages divide by the whole elapsed time, idle stretches included. They differ in the
  // bytes counted: transferred bytes here, the files' own bytes in the next.
  m.throughput_bps = per_second(snapshot.transfer_bytes_completed, identity.duration_ms);
  m.logical_throughput_bps = per_second(snapshot.total_bytes_completed, identity.duration_ms);
  // A snapshot without a rate yet is reported as 0, the same as a measured rate of zero.
  m.ewma_throughput_bps = rounded(snapshot.transfer_rate.value_or(0));
  m.peak_concurrency = identity.peak_concurrency;
  return m;
}

DownloadMetrics DownloadMetrics::create(const TransferIdentity& identity,
                                        const GroupProgressSnapshot& snapshot, uint64_t n_files,
                                        Outcome outcome, std::string error_class, uint64_t seq,
                                        bool terminal) {
  DownloadMetrics m;
  m.common = CommonMetrics::create(identity, snapshot, n_files, outcome, std::move(error_class),
                                   seq, terminal, true);
  // 3000 completed bytes from 1000 transferred ones give 3. Before anything is transferred the
  // quotient is infinite or NaN, and the ratio is 0.
  m.expansion_ratio = rounded_ratio(static_cast<double>(snapshot.total_bytes_completed),
                                    static_cast<double>(snapshot.transfer_bytes_completed));
  return m;
}

nlohmann::json to_value(const DownloadMetrics& metrics) {
  const CommonMetrics& c = metrics.common;
  nlohmann::json v = nlohmann::json::object();
  // The keys are written by hand: a field added to `CommonMetrics` reaches the payload only if it
  // is also added here.
  v["schema_version"] = c.schema_version;
  v["direction"] = c.direction;
  v["transfer_id"] = c.transfer_id;
  v["terminal"] = c.terminal;
  v["seq"] = c.seq;
  v["client_version"] = c.client_version;
  v["os"] = c.os;
  v["arch"] = c.arch;
  v["cpu_count"] = c.cpu_count;
  v["endpoint_host"] = c.endpoint_host;
  v["duration_ms"] = c.duration_ms;
  v["outcome"] = c.outcome;
  v["error_class"] = c.error_class;
  v["n_files"] = c.n_files;
  v["total_bytes"] = c.total_bytes;
  v["total_bytes_completed"] = c.total_bytes_completed;
  v["transfer_bytes"] = c.transfer_bytes;
  v["transfer_bytes_completed"] = c.transfer_bytes_completed;
  v["throughput_bps"] = c.throughput_bps;
  v["logical_throughput_bps"] = c.logical_throughput_bps;
  v["ewma_throughput_bps"] = c.ewma_throughput_bps;
  v["peak_concurrency"] = c.peak_concurrency;
  v["expansion_ratio"] = metrics.expansion_ratio;
  // Serializes the whole payload once just to see whether it throws, so that the error is met here
  // and not when the value is sent.
  try {
    // Texts that are not UTF-8 only show up when the value is written.
    (void)v.dump();
  } catch (const std::exception& e) {
    logging::log_event(logging::Level::kDebug,
                       {{"message", "failed to serialize telemetry metrics"}, {"error", e.what()}});
    return nlohmann::json::object();
  }
  return v;
}

nlohmann::json download_metrics(const client::TransferTelemetry& telemetry,
                                const GroupProgressSnapshot& snapshot, uint64_t n_files,
                                Outcome outcome, std::string error_class) {
  return to_value(DownloadMetrics::create(TransferIdentity::of(telemetry), snapshot, n_files,
                                          outcome, std::move(error_class), 0, true));
}

std::shared_ptr<client::TransferTelemetry> telemetry_of(const api::Client& client) {
  return client.transfer_telemetry();
}

// Used by the session's destructor, where no caller is left to take an error, so the error class
// is "none" even for a dropped group.
void emit_download_abandoned(const api::Client& client, const GroupProgressSnapshot& snapshot,
                             uint64_t n_files, bool all_items_complete) {
  std::shared_ptr<client::TransferTelemetry> telemetry = telemetry_of(client);
  if (!telemetry) return;
  telemetry->emit_terminal_detached(
      kDownloadSummaryEvent,
      download_metrics(*telemetry, snapshot, n_files,
                       all_items_complete ? Outcome::kOk : Outcome::kDropped, "none"));
}

}  // namespace vek::data
