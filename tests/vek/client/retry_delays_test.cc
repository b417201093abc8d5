/*
 * Drains each back-off schedule into a list and compares it with literal delays, then checks that
 * a jitter factor scales a delay.
 */
#include "vek/client/retry_delays.h"

#include <gtest/gtest.h>

#include <vector>

namespace vek::client {
namespace {

using namespace std::chrono_literals;

std::vector<std::chrono::milliseconds> all(ExponentialRetryDelays d) {
  std::vector<std::chrono::milliseconds> out;
  // The bound ends the loop even if a schedule never runs out.
  for (int guard = 0; guard < 100; ++guard) {
    auto next = d.next();
    if (!next) break;
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*next));
  }
  return out;
}

TEST(RetryDelaysTest, Schedules) {
  struct Case {
    std::chrono::nanoseconds base;
    uint64_t count;
    std::chrono::nanoseconds cap;
    std::vector<std::chrono::milliseconds> delays;
  };
  using ms = std::chrono::milliseconds;
  // Growth follows the base's whole seconds: 3 s triples, 2.5 s doubles, 1.5 s stays level. A zero
  // base gives 1 ms, and a base above the cap is cut to it.
  const std::vector<Case> cases = {
      {3s, 5, 360s, {3s, 9s, 27s, 81s, 243s}},
      {3s, 7, 360s, {3s, 9s, 27s, 81s, 243s, 360s, 360s}},
      {2500ms, 5, 360s, {2500ms, 5s, 10s, 20s, 40s}},
      {1500ms, 3, 360s, {1500ms, 1500ms, 1500ms}},
      {0s, 3, 360s, {ms(1), ms(1), ms(1)}},
      {3s, 3, 1s, {1s, 1s, 1s}},
      {3s, 0, 360s, {}},
      // Saturating growth never wraps around to a short delay.
      {10s, 40, 1000000h, {}},
  };
  for (const Case& k : cases) {
    auto got = all(exponential_retry_delays(k.base, k.count, k.cap));
    // This row lists no delays; it must never shrink and must end at the cap.
    if (k.count == 40) {
      ASSERT_EQ(got.size(), 40u);
      for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i], got[i - 1]) << i;
      EXPECT_EQ(got.back(), std::chrono::duration_cast<ms>(k.cap));
      continue;
    }
    EXPECT_EQ(got, k.delays) << k.base.count() << " x" << k.count;
  }
}

TEST(RetryDelaysTest, JitterScalesWithinTheDelay) {
  EXPECT_EQ(jittered(10s, 0.0), 0s);
  EXPECT_EQ(jittered(10s, 0.25), 2500ms);
  EXPECT_LT(jittered(10s, 0.999999), 10s);
}

}  // namespace
}  // namespace vek::client
