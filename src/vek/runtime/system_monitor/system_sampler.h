// SystemSampler: takes samples of one process and of the machine for the
// system monitor.
//
// Creating it reads the statistics once and keeps the process's disk counters
// and the network interfaces' byte counters as the baseline that the totals of
// every later sample start from. Owned and used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.h"
#include "platform/system_stats.h"
#include "vek/runtime/system_monitor/metrics.h"
#include "vek/runtime/system_monitor/system_monitor_error.h"

namespace vek::runtime {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class SystemSampler {
 public:
  // Fails with ProcessNotFound when the statistics do not have process `pid`.
  // `clock` is std::chrono::steady_clock::now when empty.
  static common::Result<SystemSampler, SystemMonitorError> create(
      uint32_t pid, std::shared_ptr<const platform::ProcFiles> files, MonotonicClock clock = {});

  // Refreshes the statistics and replaces the last sample. A process that is gone
  // gives ProcessNotFound and leaves no last sample.
  common::Result<void, SystemMonitorError> sample();

  const std::optional<Metrics>& last() const { return last_; }

 private:
  struct Baseline {
    uint64_t read_bytes = 0;
    uint64_t written_bytes = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
  };

  SystemSampler(std::unique_ptr<platform::SystemStats> stats, uint32_t pid, MonotonicClock clock)
      : stats_(std::move(stats)), pid_(pid), clock_(std::move(clock)) {}

  std::unique_ptr<platform::SystemStats> stats_;
  uint32_t pid_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point previous_;
  Baseline baseline_;
  std::optional<Metrics> last_;
};

}  // namespace vek::runtime
