/*
 * Exercises the permits a concurrency controller hands out for transfers. A permit takes a
 * semaphore slot when acquired and returns it when dropped or when its completion is reported, and
 * its reports feed the controller's statistics and limit. The fixture tests run on a fake clock
 * and queue spawned work, so they decide how much time passes and when a partial report takes
 * effect. The last test instead uses many threads and runs spawned work inline.
 */
#include "vek/client/connection_permit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "support/sizes.h"
#include "vek/client/api_connection_permit.h"

namespace vek::client {
namespace {

using namespace std::chrono_literals;
using config::VekConfig;
using ClientGroup = config::groups::client::ConfigValueGroup;

using test_support::kMiB;
// A permit's reported fraction is fixed point over the full uint32_t range, so this value stands
// for the entire weight of one transmission.
constexpr uint32_t kWhole = std::numeric_limits<uint32_t>::max();

// Partial reports are queued here and run when the test says so.
class PermitTest : public ::testing::Test {
 protected:
  // The spawn closure keeps a bare pointer to the fixture, so a controller must not outlive it;
  // the tests hold theirs in local variables.
  std::shared_ptr<AdaptiveConcurrencyController> make(
      uint64_t initial = 2, uint64_t max = 64, std::function<void(ClientGroup&)> tweak = {}) {
    auto config = std::make_shared<VekConfig>();
    config->client.ac_logging_interval_ms = 1'000'000;
    if (tweak) tweak(config->client);
    auto spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    };
    auto c = AdaptiveConcurrencyController::create(config, "download", initial, 1, max, 0, 1,
                                                   {clock_, spawn});
    EXPECT_TRUE(c.ok());
    return c.value();
  }
  size_t queued() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }
  void run_queued() {
    // Swapping the list out lets the tasks run without the lock. A task that spawned another would
    // otherwise lock the same non-recursive mutex again.
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  ConnectionPermit acquire(AdaptiveConcurrencyController& c) {
    auto p = c.acquire_connection_permit();
    EXPECT_TRUE(p.ok());
    return std::move(p.value());
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

TEST_F(PermitTest, PermitHoldsASlotUntilDroppedAndDroppingReportsNothing) {
  auto c = make(2);
  {
    ConnectionPermit a = acquire(*c);
    EXPECT_EQ(a.info()->concurrency_at_acquisition, 1u);
    ConnectionPermit b = acquire(*c);
    EXPECT_EQ(b.info()->concurrency_at_acquisition, 2u);
    EXPECT_EQ(c->semaphore()->active_permits(), 2u);
    // A move hands over the slot: the count stays at 2, and the moved-from permit must not release
    // it a second time when the scope ends.
    ConnectionPermit moved = std::move(a);
    EXPECT_EQ(c->semaphore()->active_permits(), 2u);
  }
  EXPECT_EQ(c->semaphore()->active_permits(), 0u);
  EXPECT_EQ(c->stats().completed_transmissions, 0u);
}

TEST_F(PermitTest, AcquireWaitEndsWithInternalErrorWhenStopped) {
  auto c = make(1, 1);
  // The only slot stays taken for the whole test, so the second acquire can end only through the
  // stop token.
  ConnectionPermit held = acquire(*c);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto second = c->acquire_connection_permit(stop.get_token());
  // Joined before the first ASSERT, since returning early with a joinable std::thread would
  // terminate the process.
  stopper.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is<ClientError::InternalError>());
  EXPECT_EQ(second.error().to_string(), "Internal error: acquire cancelled");
}

TEST_F(PermitTest, CompletionWithoutPartialReportsCarriesWholeWeight) {
  auto c = make();
  ConnectionPermit p = acquire(*c);
  clock_->advance(100ms);
  ConnectionPermit::report_completion(std::move(p), kMiB, true);
  auto s = c->stats();
  EXPECT_DOUBLE_EQ(s.rtt_model.weight_sum(), 1.0);
  EXPECT_EQ(s.observed_bytes, kMiB);
  EXPECT_EQ(s.completed_transmissions, 1u);
  EXPECT_EQ(c->semaphore()->active_permits(), 0u);
}

TEST_F(PermitTest, PartialReportsTakeAFifthOfTheWeightAndCompletionTheRest) {
  auto c = make();
  ConnectionPermit p = acquire(*c);
  auto report = p.get_partial_completion_reporting_function();
  (*report)(0, 0, 100);  // fixes this clock's reference instant: too early to report
  EXPECT_EQ(queued(), 0u);
  clock_->advance(200ms);
  (*report)(100, 100, 100);
  EXPECT_EQ(queued(), 1u);
  run_queued();
  // All 100 of 100 bytes are in, yet partial reports may claim at most a fifth: 4'294'967'295 / 5
  // = 858'993'459.
  EXPECT_EQ(p.info()->fraction_reported.load(), 858'993'459u);
  auto s = c->stats();
  EXPECT_NEAR(s.rtt_model.weight_sum(), 858'993'459.0 / kWhole, 1e-12);
  EXPECT_EQ(s.observed_bytes, 100u);
  EXPECT_EQ(s.completed_transmissions, 0u);  // partial

  auto info = p.info();
  ConnectionPermit::report_completion(std::move(p), 100, true);
  EXPECT_EQ(info->fraction_reported.load(), kWhole);
  s = c->stats();
  double d = s.rtt_model.decay();
  // The earlier sample of weight 0.2 decays once when the completion is added, and the completion
  // brings the remaining 0.8.
  EXPECT_NEAR(s.rtt_model.weight_sum(), 0.2 * d + 0.8, 1e-9);
  EXPECT_EQ(s.observed_bytes, 100u);  // the same bytes are not counted twice
  EXPECT_EQ(s.completed_transmissions, 1u);
}

// Calls at 0, 200, 300 and 400 ms queue nothing, a task, nothing and a task. The dropped call at
// 300 ms does not move the reference instant, or the one at 400 ms would also come too early.
TEST_F(PermitTest, PartialReportsAreRateLimitedAndLateOnesAddNothing) {
  auto c = make();
  ConnectionPermit p = acquire(*c);
  auto report = p.get_partial_completion_reporting_function();
  (*report)(0, 0, 0);
  clock_->advance(200ms);
  (*report)(10, 10, 0);  // total 0: fraction 0, reports nothing but counts as the last report
  EXPECT_EQ(queued(), 1u);
  run_queued();
  EXPECT_EQ(p.info()->fraction_reported.load(), 0u);
  EXPECT_EQ(c->stats().observed_bytes, 0u);
  clock_->advance(100ms);
  (*report)(10, 20, 40);  // 100 ms after the last: dropped
  EXPECT_EQ(queued(), 0u);
  clock_->advance(100ms);
  (*report)(10, 20, 40);
  EXPECT_EQ(queued(), 1u);

  // The task runs after the completion report: nothing more is added.
  ConnectionPermit::report_completion(std::move(p), 40, true);
  // The completion has already claimed the whole fraction, so the queued task finds no weight left
  // and must leave both byte count and model alone.
  auto before = c->stats();
  run_queued();
  auto after = c->stats();
  EXPECT_EQ(after.observed_bytes, before.observed_bytes);
  EXPECT_EQ(after.rtt_model.weight_sum(), before.rtt_model.weight_sum());
}

TEST_F(PermitTest, TransferStartingRestartsTheRttMeasurement) {
  struct Case {
    bool restart;
    uint64_t total_after;
  };
  for (const Case& k : {Case{true, 2}, Case{false, 1}}) {
    // No success ratio reaches 2.0, so the healthy case cannot raise the limit above 2 and the two
    // outcomes stay 2 and 1.
    auto c = make(2, 64, [](ClientGroup& g) { g.ac_healthy_success_ratio_threshold = 2.0; });
    ConnectionPermit p = acquire(*c);
    clock_->advance(100s);
    // Without the restart the attempt seems to take 101 s, beyond the healthy
    // 90 s, and the limit falls.
    if (k.restart) p.transfer_starting();
    clock_->advance(1s);
    ConnectionPermit::report_completion(std::move(p), kMiB, true);
    EXPECT_EQ(c->total_permits(), k.total_after) << k.restart;
  }
}

// One permit can span several attempts: a retryable failure counts as a finished transmission but
// leaves the slot taken for the next try.
TEST_F(PermitTest, RetryableFailureKeepsThePermitHeld) {
  auto c = make(2, 64, [](ClientGroup& g) { g.ac_min_adjustment_window_ms = 1'000'000; });
  ConnectionPermit p = acquire(*c);
  p.report_retryable_failure();
  EXPECT_EQ(c->semaphore()->active_permits(), 1u);
  EXPECT_EQ(c->stats().completed_transmissions, 1u);
  ConnectionPermit::report_completion(std::move(p), 5, true);
  EXPECT_EQ(c->semaphore()->active_permits(), 0u);
  EXPECT_EQ(c->stats().completed_transmissions, 2u);
}

// The CAS client holds the same permit through its own interface.
TEST_F(PermitTest, ApiPermitReportsOnceAndFreesTheSlot) {
  auto c = make(2, 64, [](ClientGroup& g) { g.ac_min_adjustment_window_ms = 1'000'000; });
  {
    std::unique_ptr<api::ConnectionPermit> dropped =
        std::make_unique<ApiConnectionPermit>(acquire(*c));
    EXPECT_EQ(c->semaphore()->active_permits(), 1u);
  }
  EXPECT_EQ(c->semaphore()->active_permits(), 0u);
  EXPECT_EQ(c->stats().completed_transmissions, 0u);

  std::unique_ptr<api::ConnectionPermit> p = std::make_unique<ApiConnectionPermit>(acquire(*c));
  p->transfer_starting();
  p->report_retryable_failure();
  EXPECT_EQ(c->semaphore()->active_permits(), 1u);
  clock_->advance(100ms);
  // Unlike the static call on the inner permit, this one leaves the wrapper alive, so the slot
  // must be freed by the report itself and not by the destructor.
  p->report_completion(kMiB, true);
  EXPECT_EQ(c->semaphore()->active_permits(), 0u);
  EXPECT_EQ(c->stats().completed_transmissions, 2u);
  EXPECT_EQ(c->stats().observed_bytes, kMiB);
  // A second completion and late progress add nothing.
  p->report_completion(kMiB, true);
  (*p->get_partial_completion_reporting_function())(1, 1, 1);
  run_queued();
  EXPECT_EQ(c->stats().completed_transmissions, 2u);
  EXPECT_EQ(c->stats().observed_bytes, kMiB);
}

// Many threads take permits; the number held never exceeds the limit.
TEST(PermitConcurrencyTest, HeldPermitsNeverExceedTheLimit) {
  struct Case {
    uint64_t initial, max;
    bool churn;  // reports that move the limit while permits are held
  };
  // The fixed case must stay within 3. The churn case starts at 4 and may move between 1 and 6 as
  // reports arrive, so only its maximum is a firm bound.
  for (const Case& k : {Case{3, 3, false}, Case{4, 6, true}}) {
    auto config = std::make_shared<VekConfig>();
    config->client.ac_min_adjustment_window_ms = 0;
    auto c = AdaptiveConcurrencyController::create(config, "download", k.initial, 1, k.max, 0, 1,
                                                   {nullptr, [](std::function<void()> t) { t(); }});
    ASSERT_TRUE(c.ok());
    auto controller = c.value();
    std::atomic<uint64_t> held{0}, peak{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          auto p = controller->acquire_connection_permit();
          ASSERT_TRUE(p.ok());
          uint64_t now = ++held;
          uint64_t prev = peak.load();
          // A failed exchange reloads prev. With now at 3 and prev at 2, another thread storing 4
          // makes prev 4 and ends the loop.
          while (now > prev && !peak.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::yield();
          // Lowered before the completion frees the slot. In the other order a waiting thread
          // could take the slot and count itself first, pushing the peak above the limit.
          --held;
          bool fail = k.churn && (t + i) % 3 == 0;
          if (k.churn) {
            auto report = p.value().get_partial_completion_reporting_function();
            (*report)(1, 1, 2);
          }
          ConnectionPermit::report_completion(std::move(p.value()), kMiB, !fail);
          ++done;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(done.load(), 16u * 40u);
    EXPECT_LE(peak.load(), k.churn ? k.max : k.initial);
    EXPECT_GE(peak.load(), 1u);
    EXPECT_EQ(controller->semaphore()->active_permits(), 0u);
    EXPECT_GE(controller->total_permits(), 1u);
    EXPECT_LE(controller->total_permits(), k.max);
    EXPECT_EQ(controller->stats().completed_transmissions, 16u * 40u);
  }
}

}  // namespace
}  // namespace vek::client
