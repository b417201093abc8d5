/*
 * Adapts the number of parallel transfers to how well they run. acquire_connection_permit takes a
 * semaphore slot and records the start time, the load and a copy of the RTT model;
 * report_and_update later judges the transfer against that copy, feeds the shared statistics and
 * may resize the semaphore by one. Raising the limit needs a good success ratio and a predicted
 * RTT below the target, while a failed or too slow transfer is enough to lower it. Both directions
 * wait until enough bytes and completed transfers were seen and share one last-adjustment time.
 * The statistics are touched only under state_mutex_.
 */
#include "vek/client/adaptive_concurrency_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cached_thread_pool.h"
#include "vek/client/connection_permit.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace {

using runtime::logging::Level;
using runtime::logging::log;

constexpr double kMiB = 1'048'576.0;

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

Spawner default_spawner() {
  // The pool is a function-local static, created when the first task is spawned and shared by
  // every controller using this default.
  return [](std::function<void()> task) {
    // Partial reports run off the caller's thread; a pool that is shutting
    // down drops them, which loses only a fraction of one transfer's weight.
    static common::CachedThreadPool pool;
    (void)pool.submit(std::move(task));
  };
}

// Converting a double outside the range of uint64_t is undefined behaviour, so NaN and values up
// to 0 become 0, and 2^64 or more, infinity included, becomes the maximum.
uint64_t to_u64_saturating(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

common::Result<ConcurrencyControllerState, std::string> ConcurrencyControllerState::create(
    std::shared_ptr<const config::VekConfig> config, MonotonicClock::time_point now) {
  const auto& c = config->client;
  uint64_t min_ref = c.ac_min_reference_transmission_size.bytes();
  uint64_t max_ref = c.ac_max_reference_transmission_size.bytes();
  // estimated_reference_transmission_size passes these two to std::clamp, which is undefined when
  // the lower bound exceeds the upper.
  if (min_ref > max_ref)
    return common::err(fmt::format("min > max. min = {}, max = {}", min_ref, max_ref));
  auto rtt = RTTPredictor::create(c.ac_latency_rtt_half_life);
  if (!rtt.ok()) return common::err(rtt.error());
  auto success = core::ExpWeightedMovingAvg::new_count_decay(c.ac_success_tracking_half_life);
  if (!success.ok()) return common::err(success.error());
  // The size averages decay with the same half-life as the RTT model.
  auto log_size = core::ExpWeightedMovingAvg::new_count_decay(c.ac_latency_rtt_half_life);
  if (!log_size.ok()) return common::err(log_size.error());
  auto log_size_sq = core::ExpWeightedMovingAvg::new_count_decay(c.ac_latency_rtt_half_life);
  if (!log_size_sq.ok()) return common::err(log_size_sq.error());
  // Positional initialisation: the order must follow the field declarations, the three zeros being
  // observed_bytes, completed_transmissions and size_samples. Both timestamps start at now, so the
  // first adjustment and the first status line wait for a full interval.
  return ConcurrencyControllerState{
      rtt.value(),         0,   0,  0, std::move(config), success.value(), log_size.value(),
      log_size_sq.value(), now, now};
}

void ConcurrencyControllerState::update_success(bool success, double weight) {
  success_avg.update_with_weight(success ? 1.0 : 0.0, weight);
}

void ConcurrencyControllerState::update_size_tracking(uint64_t bytes) {
  // ln(0) is minus infinity, which would stay in the averages for good.
  if (bytes == 0) return;
  double l = std::log(static_cast<double>(bytes));
  // Both averages must see the same samples, because the spread is later derived from their
  // difference.
  log_size_avg.update(l);
  log_size_sq_avg.update(l * l);
  ++size_samples;
}

std::optional<uint64_t> ConcurrencyControllerState::estimated_reference_transmission_size() const {
  // The caller falls back to the configured maximum while there is no estimate.
  if (size_samples < 3) return std::nullopt;
  double m = log_size_avg.value();
  double q = log_size_sq_avg.value();
  // The variance is the mean of the squares minus the square of the mean; rounding can push it
  // just below 0, which would make the root NaN. With m = 10 and q = 101 the spread is 1 and the
  // size e^11.645, about 114,000 bytes before clamping.
  double s = std::sqrt(std::max(q - m * m, 0.0));
  uint64_t size = to_u64_saturating(std::exp(m + 1.645 * s));
  return std::clamp(size, config->client.ac_min_reference_transmission_size.bytes(),
                    config->client.ac_max_reference_transmission_size.bytes());
}

// Members are initialised in declaration order, and both windows read config before config_ takes
// it over. They must stay declared ahead of config_, or they would dereference a moved-from
// pointer.
AdaptiveConcurrencyController::AdaptiveConcurrencyController(
    std::shared_ptr<const config::VekConfig> config, std::string name,
    std::shared_ptr<utils::AdjustableSemaphore> semaphore, ConcurrencyControllerState state,
    uint64_t min_bytes, uint64_t min_completed, std::shared_ptr<MonotonicClock> clock,
    Spawner spawn)
    : increase_window_(std::chrono::milliseconds(config->client.ac_min_adjustment_window_ms)),
      decrease_window_(std::chrono::milliseconds(config->client.ac_min_adjustment_window_ms)),
      config_(std::move(config)),
      semaphore_(std::move(semaphore)),
      name_(std::move(name)),
      state_(std::move(state)),
      min_bytes_for_adjustment_(min_bytes),
      min_completed_transmissions_for_adjustment_(min_completed),
      clock_(std::move(clock)),
      spawn_(std::move(spawn)) {}

common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string>
AdaptiveConcurrencyController::create(std::shared_ptr<const config::VekConfig> config,
                                      std::string_view name, uint64_t initial, uint64_t min,
                                      uint64_t max, uint64_t min_bytes_for_adjustment,
                                      uint64_t min_completed_transmissions_for_adjustment,
                                      Options options) {
  uint64_t lo = std::max<uint64_t>(min, 1);
  uint64_t hi = std::max(max, lo);
  // With min = 0, max = 0 and initial = 5, lo and hi are both 1 and the start is 1, so there is
  // always a slot to hand out.
  uint64_t start = initial < lo ? lo : std::min(initial, hi);
  log(Level::kInfo,
      fmt::format("Initializing Adaptive Concurrency Controller for {} with starting concurrency "
                  "= {}; min = {}, max = {}, min_bytes_for_adjustment = {}, "
                  "min_completed_transmissions_for_adjustment = {}",
                  name, start, lo, hi, min_bytes_for_adjustment,
                  min_completed_transmissions_for_adjustment));
  auto clock = options.clock ? std::move(options.clock) : MonotonicClock::system();
  // The state takes its first timestamps from the same clock that later reports use, so their
  // differences are meaningful with an injected clock too.
  auto state = ConcurrencyControllerState::create(config, clock->now());
  if (!state.ok()) return common::err(state.error());
  auto semaphore = utils::AdjustableSemaphore::create(start, lo, hi);
  Spawner spawn = options.spawn ? std::move(options.spawn) : default_spawner();
  // The constructor is private, which rules out std::make_shared. Ownership by shared_ptr is
  // required, since acquiring a permit calls shared_from_this.
  return std::shared_ptr<AdaptiveConcurrencyController>(new AdaptiveConcurrencyController(
      std::move(config), std::string(name), std::move(semaphore), std::move(state.value()),
      min_bytes_for_adjustment, min_completed_transmissions_for_adjustment, std::move(clock),
      std::move(spawn)));
}

common::Result<std::shared_ptr<AdaptiveConcurrencyController>, std::string>
AdaptiveConcurrencyController::new_upload(std::shared_ptr<const config::VekConfig> config,
                                          std::string_view name, Options options) {
  const auto& c = config->client;
  uint64_t initial = c.ac_initial_upload_concurrency;
  uint64_t min = c.ac_min_upload_concurrency;
  uint64_t max = c.ac_max_upload_concurrency;
  uint64_t min_bytes = c.ac_min_bytes_required_for_adjustment.bytes();
  uint64_t min_completed = c.ac_num_transmissions_required_for_adjustment;
  return create(std::move(config), name, initial, min, max, min_bytes, min_completed,
                std::move(options));
}

common::Result<ConnectionPermit, ClientError>
AdaptiveConcurrencyController::acquire_connection_permit(std::stop_token stop) {
  auto permit = semaphore_->acquire_many(1, std::move(stop));
  if (!permit.ok()) {
    std::string text = permit.error() == utils::FairSemaphore::AcquireError::kClosed
                           ? "semaphore closed"
                           : "acquire cancelled";
    return common::err(ClientError(ClientError::InternalError{{std::move(text), {}}}));
  }
  auto self = shared_from_this();
  // Taken after the wait for a slot, so time spent queueing does not count towards the transfer's
  // RTT.
  auto start = clock_->now();
  uint64_t concurrency = semaphore_->active_permits();
  // Copied under the lock, which is released before the permit is built. Later reports change the
  // shared model but not the yardstick of this transfer.
  RTTPredictor snapshot = [&] {
    std::lock_guard lock(state_mutex_);
    return state_.rtt_model;
  }();
  auto info = std::make_shared<ConnectionPermitInfo>(snapshot, std::move(self), start, concurrency);
  return ConnectionPermit(std::move(permit.value()), std::move(info));
}

void AdaptiveConcurrencyController::report_and_update(
    const std::shared_ptr<ConnectionPermitInfo>& info, std::optional<uint64_t> bytes, double weight,
    bool success, bool partial) {
  const auto& c = config_->client;
  // The start instant is read under its own lock, released before the state lock.
  auto start = info->start();
  auto now = clock_->now();
  auto elapsed = now - start;
  // The floor keeps a zero or tiny duration out of the model; the health check below uses the
  // unrounded elapsed time.
  double rtt = std::max(seconds(elapsed), 0.0001);
  bool rtt_ok = elapsed < c.ac_max_healthy_rtt.to_chrono();

  std::lock_guard lock(state_mutex_);
  if (bytes) {
    // Raises bytes_reported to the new count unless it is already as high; a failed exchange
    // reloads previous. Reports may arrive out of order: after 100, a report of 250 adds 150 to
    // observed_bytes, and a late one of 200 adds nothing.
    uint64_t previous = info->bytes_reported.load();
    while (previous < *bytes && !info->bytes_reported.compare_exchange_weak(previous, *bytes)) {
    }
    if (*bytes > previous) state_.observed_bytes += *bytes - previous;
  }
  if (!partial) ++state_.completed_transmissions;

  // The mean of the load at the start and now: 4 permits at acquisition and 8 at the report count
  // as 6.
  double concurrency =
      static_cast<double>(semaphore_->active_permits() + info->concurrency_at_acquisition) * 0.5;

  // A good outcome needs a byte count, a healthy RTT and a quantile below the limit, so a transfer
  // that succeeded slowly still lowers the success ratio.
  bool outcome = false;
  if (success && rtt_ok && bytes) {
    double q = info->rtt_snapshot.rtt_quantile(*bytes, rtt, concurrency);
    outcome = q < c.ac_rtt_success_max_quantile;
  }
  state_.update_success(outcome, weight);

  double ratio = std::clamp(state_.success_avg.value(), 0.0, 1.0);
  // Between the two thresholds the signal stays 0, and the ratio then argues for neither
  // direction.
  int signal = 0;
  if (ratio > c.ac_healthy_success_ratio_threshold) {
    signal = 1;
  } else if (ratio < c.ac_unhealthy_success_ratio_threshold) {
    signal = -1;
  }

  // Depends on success, not on outcome: slow transfers must teach the model too, or its
  // predictions would rest on fast ones alone.
  if (success && bytes) state_.rtt_model.update(*bytes, concurrency, rtt, weight);
  // A partial count is not the size of a transfer and would drag the estimate down.
  if (!partial && bytes) state_.update_size_tracking(*bytes);

  uint64_t reference = state_.estimated_reference_transmission_size().value_or(
      c.ac_max_reference_transmission_size.bytes());
  double target = seconds(c.ac_target_rtt.to_chrono());
  // Neither counter is ever reset, so this only holds back the start-up phase; once true it stays
  // true.
  bool enough = state_.observed_bytes >= min_bytes_for_adjustment_ &&
                state_.completed_transmissions >= min_completed_transmissions_for_adjustment_;

  if (signal == 1 && enough && now - state_.last_adjustment > increase_window_) {
    uint64_t old = semaphore_->total_permits();
    // Asks what the RTT would be with one more transfer. Without a prediction it is infinity,
    // which is never below the target, so the limit does not rise.
    double p = state_.rtt_model.predicted_rtt(reference, static_cast<double>(old + 1))
                   .value_or(std::numeric_limits<double>::infinity());
    if (p < target) {
      // New capacity enters the semaphore when the returned permit is dropped.
      semaphore_->increment_total_permits(1);
      // Read back for the log instead of assuming old + 1, as the semaphore has its own bounds.
      uint64_t now_total = semaphore_->total_permits();
      state_.last_adjustment = now;
      log(Level::kInfo,
          fmt::format("Concurrency control for {}: Increased concurrency from {} to {}; reason: "
                      "success ratio {:.3f} is above threshold {:.3f} and predicted RTT for {}MB "
                      "at new concurrency is {:.2f}s < target {:.1f}s",
                      name_, old, now_total, ratio, c.ac_healthy_success_ratio_threshold,
                      reference / 1'048'576, p, target));
    }
  }

  // A failure or an unhealthy RTT lowers the limit whatever the ratio says, even from a partial
  // report; a low ratio alone counts only on completion. An increase just above has set
  // last_adjustment to now, so the same report cannot also decrease.
  if (enough && (!success || !rtt_ok || (signal == -1 && !partial)) &&
      now - state_.last_adjustment > decrease_window_) {
    uint64_t old = semaphore_->total_permits();
    semaphore_->decrement_total_permits(1);
    uint64_t now_total = semaphore_->total_permits();
    state_.last_adjustment = now;
    log(Level::kInfo,
        fmt::format(
            "Concurrency control for {}: Decreased concurrency from {} to {}; reason: {} "
            "(success_ratio = {:.3f}, threshold = {:.3f})",
            name_, old, now_total,
            success ? "success ratio below threshold (connection struggling)" : "transfer failed",
            ratio, c.ac_unhealthy_success_ratio_threshold));
  }

  // Checked only when a report arrives, so an idle controller logs nothing. The total is read
  // after any adjustment made above.
  if (now - state_.last_status_log > std::chrono::milliseconds(c.ac_logging_interval_ms)) {
    state_.last_status_log = now;
    double bandwidth = state_.rtt_model.predicted_bandwidth().value_or(0.0);
    log(Level::kInfo,
        fmt::format("Concurrency control for {}: Current concurrency = {}; predicted bandwidth = "
                    "{:.0f}; success_ratio = {:.3f}; reference_size = {:.1f}MB; observed bytes "
                    "sent so far = {}; completed transmissions = {}",
                    name_, semaphore_->total_permits(), bandwidth, ratio,
                    static_cast<double>(reference) / kMiB, state_.observed_bytes,
                    state_.completed_transmissions));
  }
}

AdaptiveConcurrencyController::Stats AdaptiveConcurrencyController::stats() const {
  // One lock covers all fields, so the copy shows a single moment between two reports.
  std::lock_guard lock(state_mutex_);
  return Stats{state_.rtt_model,
               state_.observed_bytes,
               state_.completed_transmissions,
               state_.size_samples,
               state_.success_avg.value(),
               state_.estimated_reference_transmission_size()};
}

}  // namespace vek::client
