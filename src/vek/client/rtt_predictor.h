// RTTPredictor: a model of transfer time, RTT = a + b·x, fitted by exponentially
// weighted least squares, where x is the transfer's size in MiB times the
// concurrency at which it ran. Six decayed sums are the whole state; every
// observation first multiplies them by the decay, whatever its weight.
//
// A plain copyable value without locking: copies change independently, and
// every query is read-only. RTTs and predictions are in seconds, bandwidth in
// bytes per second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"

namespace vek::client {

class RTTPredictor {
 public:
  // An empty model whose sums halve every `half_life` observations. A
  // half-life that is not greater than 0 (NaN included) is refused with
  // "half_life must be positive".
  static common::Result<RTTPredictor, std::string> create(double half_life);

  // One observation; a negative or NaN weight counts as 0 but still decays the sums.
  void update(uint64_t bytes, double concurrency, double rtt_seconds, double weight);

  // The predicted RTT (never below 0), or none while the model has no fit.
  std::optional<double> predicted_rtt(uint64_t bytes, double concurrency) const;
  // The predicted RTT with its standard error; the error is absent until the
  // decayed weight exceeds 2.
  std::pair<std::optional<double>, std::optional<double>> predict(uint64_t bytes,
                                                                  double concurrency) const;
  // Ten MiB divided by the line's RTT for ten MiB at concurrency 1 (floored at 1e-6 s).
  std::optional<double> predicted_bandwidth() const;
  // Where `observed_rtt_seconds` falls in the normal distribution of the
  // prediction, in [0, 1]; 0.5 when the model cannot tell.
  double rtt_quantile(uint64_t bytes, double observed_rtt_seconds, double concurrency) const;

  double decay() const { return decay_; }
  double weight_sum() const { return s_w_; }

 private:
  explicit RTTPredictor(double decay) : decay_(decay) {}

  struct Fit {
    double a;
    double b;
    double d;
  };
  std::optional<Fit> fit() const;
  // The standard error at x; requires a fit and weight above 2.
  double sigma(const Fit& f, double x) const;
  static double load(uint64_t bytes, double concurrency);

  double decay_;
  double s_w_ = 0;
  double s_x_ = 0;
  double s_y_ = 0;
  double s_xx_ = 0;
  double s_xy_ = 0;
  double s_yy_ = 0;
};

}  // namespace vek::client
