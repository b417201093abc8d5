/*
 * Checks a decaying average kept as two sums, of values and of weights, whose quotient is the
 * value. Under count decay the weight of a new sample ages the old sums; under time decay the time
 * passed on the given clock does. The expected numbers build on the earlier updates in the same
 * test.
 */
#include "vek/core/exp_weighted_moving_avg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vek::core {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  ExpWeightedMovingAvg::Clock fn() {
    // The lambda captures this object by pointer, so the ManualClock must outlive the average that
    // uses it.
    return [this] { return now; };
  }
};

TEST(MovingAverageTest, CountDecay) {
  auto avg = ExpWeightedMovingAvg::new_count_decay(1.0);
  ASSERT_TRUE(avg.ok());
  EXPECT_EQ(avg->value(), 0.0);
  avg->update(10);
  avg->update(20);
  // The second sample's weight of 1 is one half-life, so the first sample is halved: 1 / 2 + 1 =
  // 1.5 and 10 / 2 + 20 = 25.
  EXPECT_DOUBLE_EQ(avg->weight_sum(), 1.5);
  EXPECT_DOUBLE_EQ(avg->value_sum(), 25.0);
  EXPECT_DOUBLE_EQ(avg->value(), 25.0 / 1.5);

  // Weight 0: no decay and no weight, the value is added.
  avg->update_with_weight(7, 0);
  EXPECT_DOUBLE_EQ(avg->weight_sum(), 1.5);
  EXPECT_DOUBLE_EQ(avg->value_sum(), 32.0);

  // A weight of two half-lives quarters what was there.
  avg->update_with_weight(0, 2);
  EXPECT_DOUBLE_EQ(avg->weight_sum(), 1.5 / 4 + 2);
  EXPECT_DOUBLE_EQ(avg->value_sum(), 8.0);
}

TEST(MovingAverageTest, TimeDecay) {
  ManualClock clock;
  auto avg = ExpWeightedMovingAvg::new_time_decay(2s, clock.fn());
  ASSERT_TRUE(avg.ok());
  EXPECT_TRUE(avg->is_time_decay());
  avg->update_with_weight(100, 4);
  avg->update_with_weight(50, 1);  // same instant: no decay
  // Values are not multiplied by their weights: (100 + 50) / (4 + 1) = 30.
  EXPECT_DOUBLE_EQ(avg->value(), 150.0 / 5);
  clock.now += 2s;
  avg->update(0);  // one half-life later
  EXPECT_DOUBLE_EQ(avg->weight_sum(), 2.5 + 1);
  EXPECT_DOUBLE_EQ(avg->value_sum(), 75.0);
  clock.now += 500ms;
  avg->update_with_weight(0, 0);
  // 500 ms is a quarter of the 2 s half-life, hence 2^-0.25; a weight of 0 still lets the elapsed
  // time decay the sums.
  EXPECT_DOUBLE_EQ(avg->weight_sum(), 3.5 * std::exp2(-0.25));

  auto fractional = ExpWeightedMovingAvg::new_time_decay(1500ms);
  ASSERT_TRUE(fractional.ok());
  EXPECT_DOUBLE_EQ(fractional->half_life(), 1.5);
}

TEST(MovingAverageTest, BadHalfLivesAreRefused) {
  // NaN compares false with every number, so a check for h <= 0 alone would let it through.
  for (double h : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    auto r = ExpWeightedMovingAvg::new_count_decay(h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "half-life must be positive");
  }
  auto zero = ExpWeightedMovingAvg::new_time_decay(0s);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "half-life must be positive");
  EXPECT_FALSE(ExpWeightedMovingAvg::new_time_decay(-5s).ok());
  EXPECT_TRUE(ExpWeightedMovingAvg::new_count_decay(1e-300).ok());
  EXPECT_TRUE(ExpWeightedMovingAvg::new_time_decay(1ns).ok());
}

}  // namespace
}  // namespace vek::core
