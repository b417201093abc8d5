// The run-once guard of a unit's initialiser: one run, waiting callers, a
// failure that stays, and an initialiser that would wait for itself.

#include "formal/runtime/unit_guard.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace formal::runtime {
namespace {

using Outcome = UnitGuard::Outcome;
using State = UnitGuard::State;

// Checks that a guard runs its initialiser at most once and hands the stored outcome to later and
// concurrent callers. The tests follow the guard's state from not run through running to done or
// failed. The concurrent test holds the initialiser on a latch until the other callers are
// blocked, and the last test re-enters the guard from its own initialiser.
Outcome failure(std::string text) { return common::err(UnitGuard::Failure{std::move(text)}); }

using test_support::eventually;

TEST(UnitGuardTest, RunsTheInitialiserOnce) {
  UnitGuard guard;
  EXPECT_EQ(guard.state(), State::kNotRun);
  int runs = 0;
  auto init = [&] {
    ++runs;
    return Outcome();
  };
  EXPECT_TRUE(guard.run(init).ok());
  EXPECT_TRUE(guard.run(init).ok());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(guard.state(), State::kDone);
}

TEST(UnitGuardTest, AFailedRunStaysFailed) {
  UnitGuard guard;
  auto first = guard.run([] { return failure("no random source"); });
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "no random source");
  EXPECT_EQ(guard.state(), State::kFailed);
  bool ran = false;
  // This initialiser would succeed, so getting the old message back shows that the first failure
  // was stored and not retried.
  auto again = guard.run([&] {
    ran = true;
    return Outcome();
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "no random source");
}

// Callers that arrive while the initialiser runs wait for its end and then
// see its outcome, a failure as well as a success.
TEST(UnitGuardTest, CallersArrivingDuringTheRunWaitForItsOutcome) {
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed);
    UnitGuard guard;
    std::latch release(1);
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    auto init = [&] {
      ++runs;
      release.wait();
      finished = true;
      return succeed ? Outcome() : failure("failed");
    };
    std::vector<Outcome> outcomes(3);
    bool saw_finished[3] = {};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { outcomes[0] = guard.run(init); });
    // Thread 0 must be inside the initialiser before the others start, or one of them could become
    // the runner.
    ASSERT_TRUE(eventually([&] { return guard.state() == State::kRunning; }));
    for (int i = 1; i < 3; ++i) {
      threads.emplace_back([&, i] {
        outcomes[i] = guard.run(init);
        // Read only after run() returns: the initialiser sets finished last, so a caller let
        // through early could see false here.
        saw_finished[i] = finished;
      });
    }
    // Both callers must be blocked before the latch opens; a later one would merely find the
    // finished state and test no waiting.
    ASSERT_TRUE(eventually([&] { return guard.waiting() == 2; }));
    release.count_down();
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(guard.waiting(), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(outcomes[i].ok(), succeed);
      if (i > 0) {
        EXPECT_TRUE(saw_finished[i]);
      }
    }
  }
}

TEST(UnitGuardDeathTest, AnInitialiserThatWaitsForItselfIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static UnitGuard guard;
        (void)guard.run([] { return guard.run([] { return Outcome(); }); });
      },
      ::testing::ExitedWithCode(1),
      "^INTERNAL PANIC: the initialiser of a Tarn unit waited for itself\n$");
}

}  // namespace
}  // namespace formal::runtime
