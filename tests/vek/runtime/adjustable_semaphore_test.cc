// The adjustable semaphore: units, resizing while permits are held, pending
// reductions, splitting, and waiting.
#include "vek/runtime/utils/adjustable_semaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vek::utils {
namespace {

using namespace std::chrono_literals;

// The unit is the smallest power of two that brings the maximum, rounded up to whole units, below
// 2^32. For 64'000'000'000 a unit of 8 would still leave 8'000'000'000 physical permits, while 16
// leaves 4'000'000'000. The second and third rows sit on either side of the edge: 2^32 - 1 fits
// with unit 1, one more does not.
TEST(AdjustableSemaphoreTest, TheUnitKeepsPhysicalCountsBelowTwoToThe32) {
  struct Case {
    uint64_t max;
    uint64_t unit;
  };
  const std::vector<Case> cases = {
      {0, 1},
      {4'294'967'295, 1},
      {4'294'967'296, 2},
      {8'000'000'000, 2},
      {64'000'000'000, 16},
      {UINT64_MAX, uint64_t{1} << 33},  // 2^64 - 1 over 2^32 rounds up to 2^32
  };
  for (const Case& c : cases) {
    auto semaphore = AdjustableSemaphore::create(0, 0, c.max);
    EXPECT_EQ(semaphore->unit(), c.unit) << c.max;
  }
}

// An initial value outside the bounds is moved to the nearer one and is not refused: 5 becomes 10
// and 50 becomes 20 for the range 10 to 20.
TEST(AdjustableSemaphoreTest, InitialIsClampedIntoTheBounds) {
  auto empty = AdjustableSemaphore::create(0, 0, 0);
  EXPECT_EQ(empty->total_permits(), 0u);
  EXPECT_EQ(AdjustableSemaphore::create(5, 10, 20)->total_permits(), 10u);
  EXPECT_EQ(AdjustableSemaphore::create(50, 10, 20)->total_permits(), 20u);
  // Logical amounts round up to whole units.
  auto bytes = AdjustableSemaphore::create(3, 0, 8'000'000'000);
  // With a maximum of 8'000'000'000 the unit is 2, so 3 rounds up to two physical permits, and the
  // total is reported back in logical amounts as 4.
  EXPECT_EQ(bytes->total_permits(), 4u);
}

// Creation ends the process here, so the call runs in a child process, which must exit with code 1
// and print the message. The dots are escaped because the text is matched as a regular expression.
TEST(AdjustableSemaphoreDeathTest, AMinimumAboveTheMaximumStops) {
  EXPECT_EXIT(AdjustableSemaphore::create(1, 30, 20), ::testing::ExitedWithCode(1),
              "min > max\\. min = 30, max = 20");
}

// A request for zero still takes one permit, and one above the total is cut down to the total.
// Without the cut, a request for 1000 out of 4 could never be met and would wait forever.
TEST(AdjustableSemaphoreTest, PhysicalRequestsAreCappedByTheTotal) {
  auto semaphore = AdjustableSemaphore::create(4, 0, 100);
  EXPECT_EQ(semaphore->to_physical_acquire(0), 1u);
  EXPECT_EQ(semaphore->to_physical_acquire(3), 3u);
  EXPECT_EQ(semaphore->to_physical_acquire(1000), 4u) << "one caller can still take everything";
  auto permit = semaphore->acquire_many(1000);
  ASSERT_TRUE(permit.ok());
  EXPECT_EQ(permit->count(), 4u);
  EXPECT_EQ(semaphore->active_permits(), 4u);
}

// The total drops at once from 5 to 2 though no permit is free to remove. The missing three stay
// as a debt, which the next returned permits pay.
TEST(AdjustableSemaphoreTest, ADecrementWhileEverythingIsHeldIsPaidOffByReturningPermits) {
  auto semaphore = AdjustableSemaphore::create(5, 0, 10);
  std::vector<AdjustableSemaphorePermit> held;
  for (int i = 0; i < 5; ++i) held.push_back(semaphore->acquire_many(1).value());

  EXPECT_EQ(semaphore->decrement_total_permits(3), 3u);
  EXPECT_EQ(semaphore->total_permits(), 2u);
  EXPECT_EQ(semaphore->active_permits(), 5u);

  // The next three returned permits are forgotten, the rest come back.
  held.erase(held.begin() + 2, held.end());
  EXPECT_EQ(semaphore->active_permits(), 2u);
  held.clear();
  EXPECT_EQ(semaphore->active_permits(), 0u);
  // Exactly the two permits of the reduced total must be free again, so this request is met in
  // full without waiting.
  auto all = semaphore->acquire_many(2);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count(), 2u);
}

// A debt of three is open when four are added, so the total goes 5 - 3 + 4 = 6 while just one
// permit is really new. That one comes back to the caller with no acquired amount, since it was
// created and not acquired.
TEST(AdjustableSemaphoreTest, AnIncrementCancelsPendingReductionsFirst) {
  auto semaphore = AdjustableSemaphore::create(5, 0, 10);
  auto held = semaphore->acquire_many(5);
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(semaphore->decrement_total_permits(3), 3u);

  auto grown = semaphore->increment_total_permits(4);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->count(), 1u) << "three of the four cancel the pending reduction";
  EXPECT_EQ(grown->acquired(), std::nullopt);
  EXPECT_EQ(semaphore->total_permits(), 6u);

  held = common::Result<AdjustableSemaphorePermit, FairSemaphore::AcquireError>(
      std::move(*grown));  // drops the five held permits, keeps the new capacity
  // The new permit counts as active for as long as it is held: five of the six are free again, one
  // is not.
  EXPECT_EQ(semaphore->active_permits(), 1u);
}

// Each resize reports how far it really moved, or nothing when it could not move: 8 + 100 stops at
// 10 and reports 2, and 10 - 100 stops at 2 and reports 8. The target forms work in one direction
// only, so growing to 1 from a total of 2 does nothing.
TEST(AdjustableSemaphoreTest, ResizingIsClippedAtTheBounds) {
  auto semaphore = AdjustableSemaphore::create(8, 2, 10);
  EXPECT_EQ(semaphore->increment_total_permits(0), std::nullopt);
  auto grown = semaphore->increment_total_permits(100);
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->count(), 2u);
  EXPECT_EQ(semaphore->increment_total_permits(1), std::nullopt) << "already at the maximum";
  EXPECT_EQ(semaphore->decrement_total_permits(100), 8u);
  EXPECT_EQ(semaphore->total_permits(), 2u);
  EXPECT_EQ(semaphore->decrement_total_permits(1), std::nullopt) << "already at the minimum";

  EXPECT_EQ(semaphore->increment_permits_to_target(1), std::nullopt);
  auto to_six = semaphore->increment_permits_to_target(6);
  ASSERT_TRUE(to_six.has_value());
  EXPECT_EQ(semaphore->total_permits(), 6u);
  EXPECT_EQ(semaphore->decrement_permits_to_target(6), std::nullopt);
  EXPECT_EQ(semaphore->decrement_permits_to_target(3), 3u);
}

TEST(AdjustableSemaphoreTest, NewCapacityEntersTheSemaphoreWhenItsPermitIsDropped) {
  auto semaphore = AdjustableSemaphore::create(0, 0, 10);
  auto grown = semaphore->increment_total_permits(3);
  ASSERT_TRUE(grown.has_value());
  auto waiter = std::async(std::launch::async, [&] { return semaphore->acquire_many(3).ok(); });
  // The total is already 3, but the new permits are still held by the caller, so the waiter has
  // nothing to take until they are dropped.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  grown.reset();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// Counts on a permit are physical, while requests and active_permits() are logical. With unit 2, a
// request for 1'000 holds 500 permits; splitting off 3 rounds up to two permits, worth 4, which
// leaves 498 and, once the part is dropped, 996 active. A refused split leaves the permit as it
// was.
TEST(AdjustableSemaphoreTest, SplittingCarvesWholeUnits) {
  auto semaphore = AdjustableSemaphore::create(8'000'000'000, 0, 8'000'000'000);
  ASSERT_EQ(semaphore->unit(), 2u);
  auto permit = semaphore->acquire_many(1'000);
  ASSERT_TRUE(permit.ok());
  EXPECT_EQ(permit->count(), 500u);
  EXPECT_EQ(permit->split(0), std::nullopt);
  EXPECT_EQ(permit->split(1'002), std::nullopt) << "more than the permit holds";
  EXPECT_EQ(permit->count(), 500u);

  auto part = permit->split(3);  // two physical permits
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->count(), 2u);
  EXPECT_EQ(part->acquired(), 2u);
  EXPECT_EQ(permit->count(), 498u);
  EXPECT_EQ(semaphore->active_permits(), 1'000u);
  part.reset();
  EXPECT_EQ(semaphore->active_permits(), 996u);
}

TEST(AdjustableSemaphoreTest, AWaitCanBeCancelled) {
  auto semaphore = AdjustableSemaphore::create(1, 0, 1);
  auto held = semaphore->acquire_many(1);
  ASSERT_TRUE(held.ok());
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    auto result = semaphore->acquire_many(1, stop.get_token());
    // Success is mapped to an empty optional, so a wait that got its permit by mistake cannot pass
    // for a cancelled one.
    return result.ok() ? std::optional<FairSemaphore::AcquireError>() : result.error();
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), FairSemaphore::AcquireError::kCancelled);
}

TEST(AdjustableSemaphoreTest, ABigRequestIsNotStarvedBySmallOnes) {
  FairSemaphore semaphore(1);
  // FairSemaphore::acquire() returns an error or nothing, so an empty result means the permit was
  // obtained.
  ASSERT_FALSE(semaphore.acquire(1).has_value());
  auto big = std::async(std::launch::async, [&] { return semaphore.acquire(2); });
  // Let the big request queue first.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The order of arrival is what is tested, so the small request may start only once the big one
  // is seen waiting. The deadline turns a request that never queues into a failure and not an
  // endless loop.
  while (semaphore.waiting() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(semaphore.waiting(), 1u);
  auto small = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  // One free permit would be enough for the small request, but it has to stay behind the big one,
  // which needs two.
  semaphore.release(1);
  EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout) << "the big one is served first";
  semaphore.release(1);
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(big.get().has_value());
  semaphore.release(2);
  ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(small.get().has_value());
}

}  // namespace
}  // namespace vek::utils
