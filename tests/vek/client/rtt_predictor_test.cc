/*
 * Checks a straight-line model of RTT against load, where load is the size in MiB times the
 * concurrency. The tests build a predictor through make, feed it update(size, concurrency, RTT,
 * weight) calls and compare its answers with lines worked out by hand. Older observations fade
 * with each update, so the weight sum depends on how many came and in what order. A line needs two
 * different loads and a spread needs a weight sum above two; until then those answers are empty
 * and the quantile stays at 0.5.
 */
#include "vek/client/rtt_predictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/sizes.h"

namespace vek::client {
namespace {

using test_support::kMiB;

// A half-life so long that the fit is plain least squares to many digits.
constexpr double kNoDecay = 1e12;

RTTPredictor make(double half_life) {
  auto p = RTTPredictor::create(half_life);
  EXPECT_TRUE(p.ok());
  return p.value();
}

TEST(RTTPredictorTest, RefusesHalfLifeThatIsNotPositive) {
  // NaN fails every ordered comparison, so a check written as "h <= 0" would let it through.
  for (double h : {0.0, -1.0, std::nan("")}) {
    auto p = RTTPredictor::create(h);
    ASSERT_FALSE(p.ok()) << h;
    EXPECT_EQ(p.error(), "half_life must be positive");
  }
  // A weight halves after half_life updates: 0.5^(1/64) ≈ 0.98923.
  EXPECT_NEAR(make(64.0).decay(), 0.98923, 1e-5);
}

TEST(RTTPredictorTest, ModelWithoutFitPredictsNothing) {
  RTTPredictor empty = make(64.0);
  RTTPredictor one = make(64.0);
  one.update(kMiB, 1.0, 2.0, 1.0);  // D = 1·1 − 1² = 0
  for (const RTTPredictor& p : {empty, one}) {
    EXPECT_FALSE(p.predicted_rtt(kMiB, 1.0));
    auto [rtt, sigma] = p.predict(kMiB, 1.0);
    EXPECT_FALSE(rtt);
    EXPECT_FALSE(sigma);
    EXPECT_FALSE(p.predicted_bandwidth());
    EXPECT_EQ(p.rtt_quantile(kMiB, 100.0, 1.0), 0.5);
  }
}

TEST(RTTPredictorTest, ExactLineIsRecoveredWhateverTheDecay) {
  // RTT = 1 + 2·x, x in MiB times concurrency.
  RTTPredictor p = make(1.0);
  p.update(kMiB, 1.0, 3.0, 1.0);
  p.update(2 * kMiB, 1.0, 5.0, 1.0);
  // Load 3 gives 1 + 2·3 = 7. All three points lie on the line, so neither weight nor decay can
  // move it.
  p.update(kMiB, 3.0, 7.0, 0.5);
  EXPECT_NEAR(*p.predicted_rtt(5 * kMiB, 1.0), 11.0, 1e-9);
  EXPECT_NEAR(*p.predicted_rtt(kMiB, 4.0), 9.0, 1e-9);
  // The bandwidth is that of 10 MiB at load 10, where the line gives 1 + 2·10 = 21.
  EXPECT_NEAR(*p.predicted_bandwidth(), 10.0 * kMiB / 21.0, 1e-3);
}

TEST(RTTPredictorTest, TwoObservationsFitButGiveNoSpreadUntilWeightAboveTwo) {
  RTTPredictor p = make(64.0);
  p.update(kMiB, 1.0, 1.0, 1.0);
  p.update(2 * kMiB, 1.0, 3.0, 1.0);
  EXPECT_TRUE(p.predicted_rtt(kMiB, 1.0));
  // The first weight has decayed once: 0.98923 + 1 = 1.98923.
  EXPECT_LT(p.weight_sum(), 2.0);
  EXPECT_FALSE(p.predict(kMiB, 1.0).second);
  EXPECT_EQ(p.rtt_quantile(kMiB, 50.0, 1.0), 0.5);

  p.update(3 * kMiB, 1.0, 2.0, 1.0);
  EXPECT_NEAR(p.weight_sum(), 1.0 + p.decay() + p.decay() * p.decay(), 1e-12);
  EXPECT_TRUE(p.predict(kMiB, 1.0).second);
  // The line gives about 1.5 at load 1, so 50 lies dozens of σ above it.
  EXPECT_GT(p.rtt_quantile(kMiB, 50.0, 1.0), 0.99);
}

TEST(RTTPredictorTest, NoisySamplesGiveLeastSquaresLineSpreadAndQuantile) {
  // (x, y) = (1, 1), (2, 3), (3, 2), (4, 4): a = 0.5, b = 0.8, s² = 0.9; at the
  // mean x = 2.5 the prediction is 2.5 with σ = √(0.9 · 5 / 20).
  RTTPredictor p = make(kNoDecay);
  const double ys[] = {1, 3, 2, 4};
  for (int i = 0; i < 4; ++i) p.update((i + 1) * kMiB, 1.0, ys[i], 1.0);

  EXPECT_NEAR(*p.predicted_rtt(0, 1.0), 0.5, 1e-6);
  EXPECT_NEAR(*p.predicted_rtt(10 * kMiB, 1.0), 8.5, 1e-6);
  // 1.25 MiB at concurrency 2 is the same load as 2.5 MiB at concurrency 1.
  auto [rtt, sigma] = p.predict(1'310'720, 2.0);
  EXPECT_NEAR(*rtt, 2.5, 1e-6);
  // This is the uncertainty of the fitted line alone, 0.9 / 4 at the mean; the scatter of a single
  // sample would add another 0.9.
  double expected_sigma = std::sqrt(0.9 * 5.0 / 20.0);
  EXPECT_NEAR(*sigma, expected_sigma, 1e-6);
  EXPECT_NEAR(p.rtt_quantile(2'621'440, 2.5, 1.0), 0.5, 1e-6);
  // The quantile is the normal distribution function: Φ(1) ≈ 0.841345 here and Φ(−2) ≈ 0.022750
  // below.
  EXPECT_NEAR(p.rtt_quantile(2'621'440, 2.5 + expected_sigma, 1.0), 0.841345, 1e-5);
  EXPECT_NEAR(p.rtt_quantile(2'621'440, 2.5 - 2 * expected_sigma, 1.0), 0.022750, 1e-5);
  EXPECT_NEAR(*p.predicted_bandwidth(), 10.0 * kMiB / 8.5, 1e-2);
}

TEST(RTTPredictorTest, NegativeLineIsFlooredDifferentlyForRttAndBandwidth) {
  RTTPredictor p = make(64.0);
  p.update(kMiB, 1.0, 10.0, 1.0);
  p.update(2 * kMiB, 1.0, 5.0, 1.0);  // RTT = 15 − 5x
  EXPECT_NEAR(*p.predicted_rtt(kMiB, 1.0), 10.0, 1e-9);
  EXPECT_EQ(*p.predicted_rtt(4 * kMiB, 1.0), 0.0);
  // Load 10 gives 15 − 50 = −35. As a divisor it is floored at 1e-6, not at 0 as the RTT is.
  EXPECT_DOUBLE_EQ(*p.predicted_bandwidth(), 10.0 * kMiB / 1e-6);
}

TEST(RTTPredictorTest, UnusableWeightsStillDecayTheSums) {
  for (double w : {0.0, -3.0, std::nan("")}) {
    RTTPredictor p = make(1.0);  // decay 0.5
    p.update(kMiB, 1.0, 1.0, 1.0);
    p.update(2 * kMiB, 1.0, 2.0, 1.0);
    double before = p.weight_sum();
    auto rtt_before = p.predicted_rtt(3 * kMiB, 1.0);
    // Counted at all, an RTT of 100 at load 8 would pull the line RTT = x far off.
    p.update(8 * kMiB, 1.0, 100.0, w);
    EXPECT_DOUBLE_EQ(p.weight_sum(), before * 0.5) << w;
    // Scaling every sum alike leaves the line where it was.
    EXPECT_NEAR(*p.predicted_rtt(3 * kMiB, 1.0), *rtt_before, 1e-9) << w;
  }
}

TEST(RTTPredictorTest, ConcurrencyBelowOneOrNotANumberCountsAsOne) {
  RTTPredictor p = make(64.0);
  p.update(kMiB, 0.5, 1.0, 1.0);
  // A NaN load taken as it stands would turn the sums, and every later prediction, into NaN.
  p.update(2 * kMiB, std::nan(""), 2.0, 1.0);
  p.update(4 * kMiB, 1.0, 4.0, 1.0);
  EXPECT_NEAR(*p.predicted_rtt(3 * kMiB, 0.5), 3.0, 1e-9);
  EXPECT_EQ(*p.predicted_rtt(3 * kMiB, 0.5), *p.predicted_rtt(3 * kMiB, 1.0));
  EXPECT_EQ(*p.predicted_rtt(3 * kMiB, 0.0), *p.predicted_rtt(3 * kMiB, std::nan("")));
}

TEST(RTTPredictorTest, CopiesChangeIndependently) {
  RTTPredictor p = make(64.0);
  p.update(kMiB, 1.0, 1.0, 1.0);
  RTTPredictor copy = p;
  p.update(2 * kMiB, 1.0, 2.0, 1.0);
  // The copy still holds one observation, too few for a line.
  EXPECT_FALSE(copy.predicted_rtt(kMiB, 1.0));
  EXPECT_TRUE(p.predicted_rtt(kMiB, 1.0));
}

}  // namespace
}  // namespace vek::client
