/*
 * Drives the adaptive concurrency controller through whole transfers on a fake clock and checks
 * when its permit limit rises, falls or stays put. A test typically builds a controller with
 * make(), moves time forward, then reports results through transfer() or retryable_failure(),
 * which acquire a permit and complete it. The outcome is read back from total_permits(), stats()
 * and the captured info log. Since time moves only when a test advances the clock, limits such as
 * 500 ms, 10 s and 90 s can be met to the nanosecond.
 */
#include "vek/client/adaptive_concurrency_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../runtime/log_capture.h"
#include "fake_clock.h"
#include "support/sizes.h"
#include "vek/client/connection_permit.h"

namespace vek::client {
namespace {

using namespace std::chrono_literals;
using config::ByteSize;
using config::Duration;
using config::VekConfig;
using ClientGroup = config::groups::client::ConfigValueGroup;

using test_support::kMiB;

class ControllerTest : public ::testing::Test {
 protected:
  // The default min_bytes of 0 lifts the byte gate, so even one small transfer can move the limit.
  // Passing nullopt takes the minimum from the config instead, and it is read after the tweak has
  // run, so a tweak can change it too.
  std::shared_ptr<AdaptiveConcurrencyController> make(std::function<void(ClientGroup&)> tweak = {},
                                                      uint64_t initial = 2, uint64_t min = 1,
                                                      uint64_t max = 64,
                                                      std::optional<uint64_t> min_bytes = 0) {
    auto config = std::make_shared<VekConfig>();
    if (tweak) tweak(config->client);
    uint64_t bytes =
        min_bytes ? *min_bytes : config->client.ac_min_bytes_required_for_adjustment.bytes();
    // The 1 is the number of completed transmissions needed before an adjustment. The lambda drops
    // whatever function it is handed, so such work never runs during a test.
    auto c = AdaptiveConcurrencyController::create(config, "upload", initial, min, max, bytes, 1,
                                                   {clock_, [](std::function<void()>) {}});
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // One whole transfer: acquire, take `rtt`, report.
  void transfer(AdaptiveConcurrencyController& c, uint64_t bytes, std::chrono::nanoseconds rtt,
                bool success) {
    // The permit must be taken before the clock moves: the time between acquiring and reporting is
    // the RTT the controller sees. A failed ASSERT leaves only this helper, and the calling test
    // carries on.
    auto permit = c.acquire_connection_permit();
    ASSERT_TRUE(permit.ok());
    clock_->advance(rtt);
    ConnectionPermit::report_completion(std::move(permit.value()), bytes, success);
  }
  // Acquires and fails at the same instant, so the caller alone decides how much of the window has
  // passed. Such a failure counts as a completed transmission but adds no observed bytes.
  void retryable_failure(AdaptiveConcurrencyController& c) {
    auto permit = c.acquire_connection_permit();
    ASSERT_TRUE(permit.ok());
    permit.value().report_retryable_failure();
  }

  std::vector<std::string> info() const { return logs_.texts(spdlog::level::info); }
  // Returns an empty string when nothing was logged, so the comparison fails normally and back()
  // is not called on an empty vector.
  std::string last_info() const {
    auto texts = info();
    return texts.empty() ? "" : texts.back();
  }

  // Shared by the controllers a test builds, so in tests that loop over cases the time carries on
  // from one case to the next.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  vek::testing::LogCapture logs_;
};

TEST_F(ControllerTest, BoundsAreRepairedAndLogged) {
  struct Case {
    uint64_t initial, min, max, start, lo, hi;
  };
  // Zeros become 1. A minimum above the maximum wins, so 4 in [5, 3] starts at 5 with both bounds
  // at 5. A start outside the bounds is pulled in, so 100 in [1, 64] becomes 64.
  for (const Case& k : {Case{0, 0, 0, 1, 1, 1}, Case{4, 5, 3, 5, 5, 5}, Case{100, 1, 64, 64, 1, 64},
                        Case{2, 1, 64, 2, 1, 64}}) {
    logs_.clear();
    auto c = make({}, k.initial, k.min, k.max, 7);
    EXPECT_EQ(c->total_permits(), k.start);
    EXPECT_EQ(
        info().front(),
        "Initializing Adaptive Concurrency Controller for upload with starting concurrency = " +
            std::to_string(k.start) + "; min = " + std::to_string(k.lo) +
            ", max = " + std::to_string(k.hi) +
            ", min_bytes_for_adjustment = 7, min_completed_transmissions_for_adjustment = 1");
  }
}

// Bad model settings surface as an error from the factory, before a controller exists, and the
// text names the offending setting or values.
TEST_F(ControllerTest, RefusesConfigurationThatCannotMakeAState) {
  struct Case {
    std::function<void(ClientGroup&)> tweak;
    std::string error;
  };
  for (const Case& k : {
           Case{[](ClientGroup& g) {
                  g.ac_min_reference_transmission_size = ByteSize(10);
                  g.ac_max_reference_transmission_size = ByteSize(9);
                },
                "min > max. min = 10, max = 9"},
           Case{[](ClientGroup& g) { g.ac_latency_rtt_half_life = 0; },
                "half_life must be positive"},
           Case{[](ClientGroup& g) { g.ac_success_tracking_half_life = -1; },
                "half-life must be positive"},
       }) {
    auto config = std::make_shared<VekConfig>();
    k.tweak(config->client);
    auto c = AdaptiveConcurrencyController::new_upload(config, "upload", {clock_, {}});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), k.error);
  }
}

TEST_F(ControllerTest, NewUploadTakesTheUploadLimitsAndMinimums) {
  auto config = std::make_shared<VekConfig>();
  config->client.ac_initial_upload_concurrency = 3;
  config->client.ac_max_upload_concurrency = 9;
  auto c = AdaptiveConcurrencyController::new_upload(config, "local_uploads", {clock_, {}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value()->total_permits(), 3u);
  EXPECT_EQ(c.value()->name(), "local_uploads");
  // The byte minimum of 20000000 comes from the default config, as new_upload takes no such
  // argument.
  EXPECT_EQ(info().back(),
            "Initializing Adaptive Concurrency Controller for local_uploads with starting "
            "concurrency = 3; min = 1, max = 9, min_bytes_for_adjustment = 20000000, "
            "min_completed_transmissions_for_adjustment = 1");
}

TEST_F(ControllerTest, NothingMovesBeforeTheByteAndTransmissionMinimums) {
  auto c = make({}, 2, 1, 64, std::nullopt);  // 20mb, one transmission
  // One second is past the 500 ms window, so from here only the byte minimum holds the limit back.
  clock_->advance(1s);
  retryable_failure(*c);
  transfer(*c, 19'999'999, 1ms, false);
  EXPECT_EQ(c->total_permits(), 2u);
  EXPECT_EQ(c->stats().observed_bytes, 19'999'999u);
  EXPECT_EQ(c->stats().completed_transmissions, 2u);
  // This one byte brings the total to exactly 20,000,000. Reaching the minimum is enough, so the
  // failure now lowers the limit from 2 to 1.
  transfer(*c, 1, 1ms, false);
  EXPECT_EQ(c->total_permits(), 1u);
  EXPECT_EQ(last_info(),
            "Concurrency control for upload: Decreased concurrency from 2 to 1; reason: transfer "
            "failed (success_ratio = 0.000, threshold = 0.500)");
}

TEST_F(ControllerTest, RetryableFailureLowersAfterTheWindowStrictly) {
  auto c = make({}, 3, 2, 64);
  clock_->advance(500ms);  // exactly one window: not yet
  retryable_failure(*c);
  EXPECT_EQ(c->total_permits(), 3u);
  EXPECT_EQ(c->stats().completed_transmissions, 1u);
  EXPECT_EQ(c->stats().success_ratio, 0.0);

  // One more nanosecond makes 500 ms + 1 ns, which is strictly past the window, so the same kind
  // of failure now takes effect.
  clock_->advance(1ns);
  retryable_failure(*c);
  EXPECT_EQ(c->total_permits(), 2u);
  EXPECT_EQ(last_info(),
            "Concurrency control for upload: Decreased concurrency from 3 to 2; reason: transfer "
            "failed (success_ratio = 0.000, threshold = 0.500)");

  // The window restarts; at the minimum a decrease moves nothing yet is logged.
  clock_->advance(400ms);
  retryable_failure(*c);
  EXPECT_EQ(c->total_permits(), 2u);
  // 400 ms + 101 ms = 501 ms since the last decrease, so the window is over again. The limit is
  // already at its minimum of 2, hence "from 2 to 2".
  clock_->advance(101ms);
  logs_.clear();
  retryable_failure(*c);
  EXPECT_EQ(c->total_permits(), 2u);
  EXPECT_EQ(last_info(),
            "Concurrency control for upload: Decreased concurrency from 2 to 2; reason: transfer "
            "failed (success_ratio = 0.000, threshold = 0.500)");
}

TEST_F(ControllerTest, SlowSuccessIsUnhealthyFromTheMaximumHealthyRtt) {
  struct Case {
    std::chrono::nanoseconds rtt;
    uint64_t total_after;
  };
  // A success counts as healthy up to 90 s - 1 ns and as a failure from exactly 90 s. The healthy
  // case stays at 2 and does not rise, because a first report gives no prediction.
  for (const Case& k : {Case{90s - 1ns, 2}, Case{90s, 1}}) {
    logs_.clear();
    // An interval of 1,000 s keeps the periodic status line out of the log, since a transfer of 90
    // s would outlast the default one and the last line has to be the decrease.
    auto c = make([](ClientGroup& g) { g.ac_logging_interval_ms = 1'000'000; });
    clock_->advance(1s);
    transfer(*c, kMiB, k.rtt, true);
    EXPECT_EQ(c->total_permits(), k.total_after) << k.rtt.count();
    if (k.total_after == 1) {
      EXPECT_EQ(last_info(),
                "Concurrency control for upload: Decreased concurrency from 2 to 1; reason: "
                "success ratio below threshold (connection struggling) (success_ratio = 0.000, "
                "threshold = 0.500)");
    }
  }
}

TEST_F(ControllerTest, FastSuccessesRaiseWhenThePredictedRttIsBelowTarget) {
  auto c = make();
  clock_->advance(1s);
  // RTT = 0.1 s per MiB: the first report has no fit, so no prediction and no increase.
  transfer(*c, kMiB, 100ms, true);
  EXPECT_EQ(c->total_permits(), 2u);
  transfer(*c, 2 * kMiB, 200ms, true);
  EXPECT_EQ(c->total_permits(), 3u);
  // Fewer than three sizes: the reference is 64mb, printed as 61 MB; at
  // concurrency 3 that is 0.1 · 61.035 · 3 = 18.31 s.
  EXPECT_FALSE(c->stats().reference_size);
  EXPECT_EQ(last_info(),
            "Concurrency control for upload: Increased concurrency from 2 to 3; reason: success "
            "ratio 1.000 is above threshold 0.800 and predicted RTT for 61MB at new concurrency is "
            "18.31s < target 60.0s");
  // The window restarted.
  transfer(*c, 3 * kMiB, 300ms, true);
  EXPECT_EQ(c->total_permits(), 3u);
}

TEST_F(ControllerTest, IncreaseNeedsRatioStrictlyAboveAndPredictionStrictlyBelow) {
  struct Case {
    std::string name;
    std::function<void(ClientGroup&)> tweak;
    uint64_t total_after;
  };
  // Both transfers succeed, so the ratio is 1.000: a threshold of 1.0 blocks the increase and
  // 0.999 lets it through. The prediction for concurrency 3 is 18.31 s, which a target of 18 s
  // rejects and one of 19 s accepts.
  for (const Case& k : {
           Case{"ratio exactly at threshold",
                [](ClientGroup& g) { g.ac_healthy_success_ratio_threshold = 1.0; }, 2},
           Case{"ratio just above",
                [](ClientGroup& g) { g.ac_healthy_success_ratio_threshold = 0.999; }, 3},
           Case{"prediction above target",
                [](ClientGroup& g) { g.ac_target_rtt = Duration::from_secs(18); }, 2},
           Case{"prediction below target",
                [](ClientGroup& g) { g.ac_target_rtt = Duration::from_secs(19); }, 3},
       }) {
    auto c = make(k.tweak);
    clock_->advance(1s);
    transfer(*c, kMiB, 100ms, true);
    transfer(*c, 2 * kMiB, 200ms, true);
    EXPECT_EQ(c->total_permits(), k.total_after) << k.name;
  }
}

TEST_F(ControllerTest, IncreaseStopsAtTheMaximumButIsStillLogged) {
  // Start and maximum are both 2, so the conditions for an increase are met but the new value is
  // capped at 2.
  auto c = make({}, 2, 1, 2);
  clock_->advance(1s);
  transfer(*c, kMiB, 100ms, true);
  transfer(*c, 2 * kMiB, 200ms, true);
  EXPECT_EQ(c->total_permits(), 2u);
  EXPECT_NE(last_info().find("Increased concurrency from 2 to 2"), std::string::npos);
}

TEST_F(ControllerTest, LowRatioLowersEvenOnAHealthySuccess) {
  auto c = make();
  clock_->advance(100ms);
  // The clock stands at 100 ms for these three failures. They move nothing yet, but they stay in
  // the success ratio and weigh on the later success.
  for (int i = 0; i < 3; ++i) retryable_failure(*c);  // inside the window: no change
  EXPECT_EQ(c->total_permits(), 2u);
  clock_->advance(1s);
  transfer(*c, kMiB, 100ms, true);
  EXPECT_EQ(c->total_permits(), 1u);
  // The match stops after "0." because the remaining digits depend on how the tracker weighs the
  // older failures.
  EXPECT_NE(last_info().find("reason: success ratio below threshold (connection struggling) "
                             "(success_ratio = 0."),
            std::string::npos)
      << last_info();
}

TEST_F(ControllerTest, SlowTransferForTheModelCountsAsFailure) {
  // A model with spread; a transfer far slower than it predicts (yet under
  // 90 s) has a quantile near 1: a failure that lowers the limit only when the
  // ratio falls strictly below the unhealthy threshold.
  struct Case {
    double unhealthy;
    uint64_t total_after;
  };
  // The last ratio is 0.0. That is not strictly below a threshold of 0.0, so the limit stays at 2,
  // but it is below 0.001, which lowers it to 1.
  for (const Case& k : {Case{0.0, 2}, Case{0.001, 1}}) {
    auto c = make([&](ClientGroup& g) {
      g.ac_unhealthy_success_ratio_threshold = k.unhealthy;
      g.ac_healthy_success_ratio_threshold = 2.0;  // never raise
      g.ac_success_tracking_half_life = 1e-9;      // the last outcome is the ratio
    });
    // 300 ms for 2 MiB and 200 ms for 3 MiB keep the points off a straight line, which gives the
    // fitted model its spread.
    const int ms[] = {100, 300, 200, 400};
    for (int i = 0; i < 4; ++i)
      transfer(*c, (i + 1) * kMiB, std::chrono::milliseconds(ms[i]), true);
    EXPECT_EQ(c->total_permits(), 2u);
    clock_->advance(1s);
    // The same size took 100 ms before. At 60 s it is still under the 90 s cap, so only the model
    // can turn this success into a failure.
    transfer(*c, kMiB, 60s, true);
    EXPECT_EQ(c->stats().success_ratio, 0.0);
    EXPECT_EQ(c->total_permits(), k.total_after) << k.unhealthy;
  }
}

TEST_F(ControllerTest, StatusLineAfterTheLoggingInterval) {
  // The 20 MB byte minimum is never reached, as retryable failures add no bytes, so no adjustment
  // line mixes with the status line.
  auto c = make({}, 2, 1, 64, std::nullopt);
  clock_->advance(10s);
  retryable_failure(*c);
  EXPECT_EQ(info().size(), 1u);  // construction only
  // The interval is strict as well: at exactly 10 s nothing is printed, and one nanosecond later
  // the line appears. With no sizes seen, it shows the fallback reference size.
  clock_->advance(1ns);
  retryable_failure(*c);
  EXPECT_EQ(last_info(),
            "Concurrency control for upload: Current concurrency = 2; predicted bandwidth = 0; "
            "success_ratio = 0.000; reference_size = 61.0MB; observed bytes sent so far = 0; "
            "completed transmissions = 2");
}

TEST_F(ControllerTest, ReferenceSizeFollowsTheSizesSeen) {
  // A ratio cannot exceed 1, so a threshold of 2.0 rules out increases and leaves only the size
  // estimate to watch.
  auto c = make([](ClientGroup& g) { g.ac_healthy_success_ratio_threshold = 2.0; });
  // Three sizes are the fewest that yield a reference size; with two, stats() still reports none.
  for (int i = 0; i < 3; ++i) transfer(*c, 4 * kMiB, 1ms, true);
  // Equal sizes: no spread, so the estimate is the size itself (to rounding).
  ASSERT_TRUE(c->stats().reference_size);
  EXPECT_NEAR(static_cast<double>(*c->stats().reference_size), 4.0 * kMiB, 2.0);
  auto tiny = make([](ClientGroup& g) { g.ac_healthy_success_ratio_threshold = 2.0; });
  for (int i = 0; i < 3; ++i) transfer(*tiny, 10, 1ms, true);
  EXPECT_EQ(*tiny->stats().reference_size, 1'000'000u);  // clamped to 1mb
}

}  // namespace
}  // namespace vek::client
