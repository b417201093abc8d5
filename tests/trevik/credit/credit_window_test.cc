/*
 * Follows CreditWindow, the receiving side's count of credit, through its three figures: credit
 * still open, credit owed back, and the threshold at which owed credit is returned. arrive()
 * spends open credit and reports true on an overrun, while consumed(), continued() and flush()
 * move credit back and return the amount.
 */
#include "trevik/credit/credit_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace trevik {
namespace {

using formal::credit::Window;

Window window(uint64_t open, uint64_t owed, uint64_t threshold) {
  return Window{open, owed, threshold};
}

TEST(CreditWindowTest, ChunksBeyondTheCreditAreOverrunsThatChangeNothing) {
  CreditWindow w(4);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(w.arrive()) << "chunk " << i;
  EXPECT_TRUE(w.arrive());
  EXPECT_EQ(w.state(), window(0, 0, 2));

  // Consumption gives credit back once the threshold (half of 4) is owed.
  EXPECT_EQ(w.consumed(), std::nullopt);
  EXPECT_EQ(w.consumed(), std::optional<uint64_t>(2));
  EXPECT_EQ(w.state(), window(2, 0, 2));
  EXPECT_FALSE(w.arrive());
}

TEST(CreditWindowTest, CreditGoesBackInBatchesOfHalfTheWindow) {
  CreditWindow w(32);
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(w.arrive());
  for (int i = 0; i < 15; ++i) ASSERT_EQ(w.consumed(), std::nullopt) << "consume " << i;
  EXPECT_EQ(w.consumed(), std::optional<uint64_t>(16));
  EXPECT_EQ(w.state(), window(32, 0, 16));
}

TEST(CreditWindowTest, FlushGivesBackWhatIsOwedAndContinuedGivesBackOne) {
  CreditWindow w(8);
  EXPECT_EQ(w.flush(), std::nullopt);

  ASSERT_FALSE(w.arrive());
  ASSERT_FALSE(w.arrive());
  ASSERT_FALSE(w.arrive());
  EXPECT_EQ(w.consumed(), std::nullopt);
  // Three arrivals leave 5 open and the consumed chunk is owed. continued() reopens one directly,
  // giving 6, and leaves the owed one for flush().
  EXPECT_EQ(w.continued(), 1u);
  EXPECT_EQ(w.state(), window(6, 1, 4));
  EXPECT_EQ(w.flush(), std::optional<uint64_t>(1));
  EXPECT_EQ(w.state(), window(7, 0, 4));
  EXPECT_EQ(w.flush(), std::nullopt);
}

TEST(CreditWindowTest, ConcurrentArrivalsAreEachCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  // The window is exactly 4 * 250 = 1000, so one lost update would leave credit open and the extra
  // arrival below would not overrun.
  CreditWindow w(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(w.arrive());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(w.arrive());
  EXPECT_EQ(w.state().open, formal::runtime::Nat(0));
}

}  // namespace
}  // namespace trevik
