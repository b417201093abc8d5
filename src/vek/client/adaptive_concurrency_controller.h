// AdaptiveConcurrencyController: the concurrency limit of one CAS endpoint in
// one direction. Its AdjustableSemaphore's total is the limit; every transfer
// holds one permit of it (ConnectionPermit) and reports bytes, time and outcome
// back. Each report is folded into decayed statistics (a success ratio, an RTT
// model, the spread of transfer sizes), after which the limit rises by one,
// falls by one or stays, within [min, max].
//
// Shared through std::shared_ptr; every permit and partial-report task holds
// its controller. Thread-safe: all reports are serialised by the state mutex,
// which stays held through the whole report, semaphore resizing and log lines
// included. The permit's start-instant mutex is never held together with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/api/client_error.h"
#include "vek/client/monotonic_clock.h"
#include "vek/client/rtt_predictor.h"
#include "vek/core/exp_weighted_moving_avg.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/utils/adjustable_semaphore.h"

namespace vek::client {

using api::ClientError;

class AdaptiveConcurrencyController;
class ConnectionPermit;

// Runs a task detached, off the caller's thread; used for partial progress
// reports so that reading a body never waits for the controller.
using Spawner = std::function<void(std::function<void()>)>;

// What one permit shares with its controller, its progress reporters and its
// report tasks. Lives as long as the longest of them.
struct ConnectionPermitInfo {
  ConnectionPermitInfo(RTTPredictor snapshot, std::shared_ptr<AdaptiveConcurrencyController> ctl,
                       MonotonicClock::time_point start, uint64_t concurrency)
      : rtt_snapshot(snapshot),
        controller(std::move(ctl)),
        start_instant(start),
        concurrency_at_acquisition(concurrency) {}

  MonotonicClock::time_point start() const {
    std::lock_guard lock(start_mutex);
    return start_instant;
  }
  void set_start(MonotonicClock::time_point t) {
    std::lock_guard lock(start_mutex);
    start_instant = t;
  }

  // The controller's model when the permit was acquired; the transfer is judged against it.
  const RTTPredictor rtt_snapshot;
  const std::shared_ptr<AdaptiveConcurrencyController> controller;
  mutable std::mutex start_mutex;
  MonotonicClock::time_point start_instant GUARDED_BY(start_mutex);
  // Permits held right after this one was taken, this one included.
  const uint64_t concurrency_at_acquisition;
  // Milliseconds since the clock's reference instant.
  std::atomic<uint64_t> last_partial_report_time{0};
  // The highest byte count reported so far.
  std::atomic<uint64_t> bytes_reported{0};
  // The part of the transfer's weight given by partial reports, in units of
  // 1/UINT32_MAX; UINT32_MAX once the completion report has taken the rest.
  std::atomic<uint32_t> fraction_reported{0};
};

// The statistics of one controller; kept under the controller's state mutex.
struct ConcurrencyControllerState {
  // Refuses a non-positive half-life ("half_life must be positive",
  // "half-life must be positive") and a minimum reference size above the
  // maximum ("min > max. min = {}, max = {}").
  static common::Result<ConcurrencyControllerState, std::string> create(
      std::shared_ptr<const config::VekConfig> config, MonotonicClock::time_point now);

  // Observes 1.0 (success) or 0.0 (failure) with the given weight.
  void update_success(bool success, double weight);
  // Observes ln(bytes); a size of 0 changes nothing.
  void update_size_tracking(uint64_t bytes);
  // e^(mean + 1.645·spread) of the log sizes, clamped to the configured
  // reference range; none while fewer than 3 sizes are known.
  std::optional<uint64_t> estimated_reference_transmission_size() const;

  RTTPredictor rtt_model;
  uint64_t observed_bytes = 0;
  uint64_t completed_transmissions = 0;
  uint64_t size_samples = 0;
  std::shared_ptr<const config::VekConfig> config;
  core::ExpWeightedMovingAvg success_avg;
  core::ExpWeightedMovingAvg log_size_avg;
  core::ExpWeightedMovingAvg log_size_sq_avg;
  MonotonicClock::time_point last_adjustment;
  MonotonicClock::time_point last_status_log;
};

class AdaptiveConcurrencyController
    : public std::enable_shared_from_this<AdaptiveConcurrencyController> {
 public:
  struct Options {
    // The system clock when empty.
    std::shared_ptr<MonotonicClock> clock;
    // A process-wide cached thread pool when empty.
    Spawner spawn;
  };

  // Bounds: min' = max(min, 1), max' = max(max, min'), starting at initial
  // clamped into them. Fails (before anything is built, after the start-up log
  // line) when the configuration's client group cannot make a state.
  static common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> create(
      std::shared_ptr<const config::VekConfig> config, std::string_view name, uint64_t initial,
      uint64_t min, uint64_t max, uint64_t min_bytes_for_adjustment,
      uint64_t min_completed_transmissions_for_adjustment, Options options = {});
  // An upload controller with the configured upload limits and minimums.
  static common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string> new_upload(
      std::shared_ptr<const config::VekConfig> config, std::string_view name, Options options = {});

  AdaptiveConcurrencyController(const AdaptiveConcurrencyController&) = delete;
  AdaptiveConcurrencyController& operator=(const AdaptiveConcurrencyController&) = delete;

  // Waits for a free slot; the wait ends early, with an internal error, when
  // `stop` is triggered or the semaphore is closed.
  common::Result<ConnectionPermit, ClientError> acquire_connection_permit(
      std::stop_token stop = {});

  // Folds one report into the statistics and moves the limit by at most one.
  // `bytes` absent for a failed attempt; `partial` for progress of a running transfer.
  void report_and_update(const std::shared_ptr<ConnectionPermitInfo>& info,
                         std::optional<uint64_t> bytes, double weight, bool success, bool partial)
      EXCLUDES(state_mutex_);

  const std::string& name() const { return name_; }
  const std::shared_ptr<utils::AdjustableSemaphore>& semaphore() const { return semaphore_; }
  uint64_t total_permits() const { return semaphore_->total_permits(); }
  const std::shared_ptr<MonotonicClock>& clock() const { return clock_; }
  const Spawner& spawner() const { return spawn_; }

  // A copy of the statistics, for status and tests.
  struct Stats {
    RTTPredictor rtt_model;
    uint64_t observed_bytes;
    uint64_t completed_transmissions;
    uint64_t size_samples;
    double success_ratio;  // the average's value, not clamped
    std::optional<uint64_t> reference_size;
  };
  Stats stats() const EXCLUDES(state_mutex_);

 private:
  AdaptiveConcurrencyController(std::shared_ptr<const config::VekConfig> config, std::string name,
                                std::shared_ptr<utils::AdjustableSemaphore> semaphore,
                                ConcurrencyControllerState state, uint64_t min_bytes,
                                uint64_t min_completed, std::shared_ptr<MonotonicClock> clock,
                                Spawner spawn);

  const std::chrono::nanoseconds increase_window_;
  const std::chrono::nanoseconds decrease_window_;
  const std::shared_ptr<const config::VekConfig> config_;
  const std::shared_ptr<utils::AdjustableSemaphore> semaphore_;
  const std::string name_;
  mutable std::mutex state_mutex_;
  ConcurrencyControllerState state_ GUARDED_BY(state_mutex_);
  const uint64_t min_bytes_for_adjustment_;
  const uint64_t min_completed_transmissions_for_adjustment_;
  const std::shared_ptr<MonotonicClock> clock_;
  const Spawner spawn_;
};

}  // namespace vek::client
