// ExpWeightedMovingAvg: an exponentially decayed average of observations, decaying with elapsed
// time or with the weight of observations. Its value is (decayed value sum) / (decayed weight
// sum), 0 while nothing has been observed.
//
// A plain value without locking; users keep it inside their own guarded state.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace vek::core {

class ExpWeightedMovingAvg {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Each refuses a half-life that is not a positive finite number with
  // "half-life must be positive". The clock (monotonic by default) is read at creation and at
  // every update.
  static common::Result<ExpWeightedMovingAvg, std::string> new_time_decay(
      std::chrono::nanoseconds half_life, Clock clock = {});
  static common::Result<ExpWeightedMovingAvg, std::string> new_count_decay(double half_life);

  // One observation of weight 1.
  void update(double value);
  // One observation of the given weight; the value is added as given (an amount observed over
  // that weight), not multiplied by it.
  void update_with_weight(double value, double weight);

  double value() const { return weight_sum_ == 0 ? 0 : value_sum_ / weight_sum_; }
  double weight_sum() const { return weight_sum_; }
  double value_sum() const { return value_sum_; }
  double half_life() const { return half_life_; }
  bool is_time_decay() const { return last_update_.has_value(); }

 private:
  ExpWeightedMovingAvg(double half_life, Clock clock);
  double decay(double weight);

  double weight_sum_ = 0;
  double value_sum_ = 0;
  double half_life_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_update_;
};

}  // namespace vek::core
