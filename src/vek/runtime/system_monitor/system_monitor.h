// SystemMonitor: an optional background thread that samples the resource use
// of a process and of the machine every sample interval and reports each sample
// as one line of JSON: appended to the log file when there is one, else as an
// info event with the single field `system_usage`.
//
// start() samples once at once (not reported), then starts a plain thread that
// repeats: stop asked? end; wait one interval; sample; report. The interval is
// at least kShortestSampleInterval, so a zero never makes the thread spin. A
// failure in the thread (process gone, file not writable) ends it silently;
// stop() collects it. stop() wakes the thread from its wait and waits for it,
// so it returns after at most one sample and report, however long the
// interval. Dropping the monitor stops it and ignores the result. start() and
// stop() are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "platform/system_stats.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/config/templated_path.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/system_monitor/metrics.h"
#include "vek/runtime/system_monitor/system_monitor_error.h"
#include "vek/runtime/system_monitor/system_sampler.h"

namespace vek::runtime {

// Where a monitor's figures and time come from; the running system when empty.
struct SystemMonitorSources {
  std::shared_ptr<const platform::ProcFiles> files;
  MonotonicClock clock;
};

inline constexpr std::chrono::milliseconds kShortestSampleInterval{10};

class SystemMonitor {
 public:
  // The stop request shared with the thread: a flag and the wake-up of its wait.
  struct StopSwitch;

  // A monitor of process `pid` (the current process when empty), not started.
  SystemMonitor(std::optional<uint32_t> pid, std::chrono::nanoseconds sample_interval,
                std::optional<config::TemplatedPathBuf> log_path,
                SystemMonitorSources sources = {});
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;
  ~SystemMonitor();

  // A started monitor of the current process.
  static common::Result<std::unique_ptr<SystemMonitor>, SystemMonitorError> follow_process(
      std::chrono::nanoseconds sample_interval, std::optional<config::TemplatedPathBuf> log_path,
      SystemMonitorSources sources = {});

  // Does nothing when the thread runs already. Fails when the process is not
  // found or the first sample fails; then no thread is started.
  common::Result<void, SystemMonitorError> start();
  // The thread's own failure, if it ended with one other than ProcessNotFound;
  // "join error" when it threw.
  common::Result<void, SystemMonitorError> stop();

  // Writes one report: the evaluated log path opened for appending (created with
  // mode 0666 before the umask), the JSON and a line feed; or, without a log
  // path, an info event whose field `system_usage` holds the JSON.
  static common::Result<void, SystemMonitorError> output_report(
      const Metrics& metrics, const std::optional<config::TemplatedPathBuf>& log_path);

 private:
  struct Running {
    std::thread thread;
    // Written by the thread before it ends; read after the join.
    std::shared_ptr<std::optional<common::Result<void, SystemMonitorError>>> outcome;
  };

  const std::optional<uint32_t> pid_;
  const std::chrono::nanoseconds sample_interval_;
  const std::shared_ptr<const std::optional<config::TemplatedPathBuf>> log_path_;
  const SystemMonitorSources sources_;
  const std::shared_ptr<StopSwitch> stop_;
  std::mutex mu_;
  std::optional<Running> running_ GUARDED_BY(mu_);
};

// The monitor the configuration asks for: none when system_monitor.enabled is
// false, or when one cannot be started (silently).
std::unique_ptr<SystemMonitor> system_monitor_for_config(const config::VekConfig& config);

}  // namespace vek::runtime
