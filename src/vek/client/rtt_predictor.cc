/*
 * Fits a line of transfer time against load from decayed running sums. An update only folds one
 * observation into the sums; each query solves them afresh through fit, so no fitted line is
 * stored that could go stale. While the sums cannot determine a line, queries answer with an empty
 * optional, or 0.5 for the quantile.
 */
#include "vek/client/rtt_predictor.h"

#include <algorithm>
#include <cmath>

namespace vek::client {

namespace {
constexpr double kMiB = 1'048'576.0;
constexpr double kMinDeterminant = 1e-12;
}  // namespace

common::Result<RTTPredictor, std::string> RTTPredictor::create(double half_life) {
  if (!(half_life > 0)) return common::err(std::string("half_life must be positive"));
  // Half-life 1 gives a factor of 0.5; half-life 2 gives about 0.707, which multiplied in twice is
  // one half.
  return RTTPredictor(std::pow(2.0, -1.0 / half_life));
}

double RTTPredictor::load(uint64_t bytes, double concurrency) {
  // std::max would hand back a NaN first argument, so NaN is tested separately and counts as
  // concurrency 1.
  double c = std::isnan(concurrency) ? 1.0 : std::max(concurrency, 1.0);
  return static_cast<double>(bytes) / kMiB * c;
}

void RTTPredictor::update(uint64_t bytes, double concurrency, double rtt_seconds, double weight) {
  double w = std::isnan(weight) ? 0.0 : std::max(weight, 0.0);
  double x = load(bytes, concurrency);
  double y = std::max(rtt_seconds, 1e-9);
  s_w_ = s_w_ * decay_ + w;
  s_x_ = s_x_ * decay_ + w * x;
  s_y_ = s_y_ * decay_ + w * y;
  s_xx_ = s_xx_ * decay_ + w * x * x;
  s_xy_ = s_xy_ * decay_ + w * x * y;
  s_yy_ = s_yy_ * decay_ + w * y * y;
}

std::optional<RTTPredictor::Fit> RTTPredictor::fit() const {
  double d = s_w_ * s_xx_ - s_x_ * s_x_;
  // Observations at a single load fix no slope: two of weight 1 at x = 2 give 2 * 8 - 4 * 4 = 0.
  // The negated comparison also refuses a NaN determinant.
  if (!(std::abs(d) >= kMinDeterminant)) return std::nullopt;
  double a = (s_xx_ * s_y_ - s_x_ * s_xy_) / d;
  double b = (s_w_ * s_xy_ - s_x_ * s_y_) / d;
  return Fit{a, b, d};
}

double RTTPredictor::sigma(const Fit& f, double x) const {
  // The numerator is the weighted squared residual of the line, taken from the sums alone;
  // rounding can push it just below zero, hence the floor.
  double s2 = std::max((s_yy_ - f.a * s_y_ - f.b * s_xy_) / (s_w_ - 2.0), 0.0);
  double spread = s2 * (s_w_ * x * x - 2.0 * s_x_ * x + s_xx_) / f.d;
  return std::sqrt(std::max(spread, 0.0));
}

std::optional<double> RTTPredictor::predicted_rtt(uint64_t bytes, double concurrency) const {
  auto f = fit();
  if (!f) return std::nullopt;
  double p = f->a + f->b * load(bytes, concurrency);
  return std::isnan(p) ? 0.0 : std::max(p, 0.0);
}

std::pair<std::optional<double>, std::optional<double>> RTTPredictor::predict(
    uint64_t bytes, double concurrency) const {
  auto f = fit();
  if (!f) return {std::nullopt, std::nullopt};
  std::optional<double> s;
  if (s_w_ - 2.0 > 0) s = sigma(*f, load(bytes, concurrency));
  return {predicted_rtt(bytes, concurrency), s};
}

std::optional<double> RTTPredictor::predicted_bandwidth() const {
  auto f = fit();
  if (!f) return std::nullopt;
  return 10.0 * kMiB / std::max(f->a + 10.0 * f->b, 1e-6);
}

double RTTPredictor::rtt_quantile(uint64_t bytes, double observed_rtt_seconds,
                                  double concurrency) const {
  auto f = fit();
  if (!f || !(s_w_ - 2.0 > 0)) return 0.5;
  double x = load(bytes, concurrency);
  double s = sigma(*f, x);
  if (s == 0 || !std::isfinite(s)) return 0.5;
  double p = std::max(f->a + f->b * x, 0.0);
  double z = (observed_rtt_seconds - p) / s;
  double q = (1.0 + std::erf(z / std::sqrt(2.0))) / 2.0;
  return std::clamp(q, 0.0, 1.0);
}

}  // namespace vek::client
