/*
 * Keeps a running sum of values and one of weights, and shrinks both by the same factor before
 * adding an observation, so their ratio favours recent ones. Whether last_update_ is set picks the
 * mode: the factor comes from elapsed time if it is, from the incoming weight if not.
 */
#include "vek/core/exp_weighted_moving_avg.h"

#include <cmath>

namespace vek::core {

namespace {

bool valid_half_life(double h) { return std::isfinite(h) && h > 0; }

}  // namespace

ExpWeightedMovingAvg::ExpWeightedMovingAvg(double half_life, Clock clock)
    : half_life_(half_life), clock_(std::move(clock)) {
  if (clock_) last_update_ = clock_();
}

common::Result<ExpWeightedMovingAvg, std::string> ExpWeightedMovingAvg::new_time_decay(
    std::chrono::nanoseconds half_life, Clock clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(half_life);
  double h =
      static_cast<double>(secs.count()) + static_cast<double>((half_life - secs).count()) / 1e9;
  if (!valid_half_life(h)) return common::err(std::string("half-life must be positive"));
  // An empty clock has to be replaced here, because the constructor would leave last_update_ unset
  // and the average would decay by count.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return ExpWeightedMovingAvg(h, std::move(clock));
}

common::Result<ExpWeightedMovingAvg, std::string> ExpWeightedMovingAvg::new_count_decay(
    double half_life) {
  if (!valid_half_life(half_life)) return common::err(std::string("half-life must be positive"));
  return ExpWeightedMovingAvg(half_life, {});
}

double ExpWeightedMovingAvg::decay(double weight) {
  if (last_update_) {
    auto now = clock_();
    double t = std::chrono::duration<double>(now - *last_update_).count();
    last_update_ = now;
    return std::exp2(-t / half_life_);
  }
  return std::exp2(-weight / half_life_);
}

void ExpWeightedMovingAvg::update(double value) { update_with_weight(value, 1.0); }

void ExpWeightedMovingAvg::update_with_weight(double value, double weight) {
  double d = decay(weight);
  // With a count half-life of 1, values 4 then 8 give weights 1 * 0.5 + 1 = 1.5 and values 4 * 0.5
  // + 8 = 10, an average of about 6.67.
  weight_sum_ = weight_sum_ * d + weight;
  value_sum_ = value_sum_ * d + value;
}

}  // namespace vek::core
