/*
 * Checks the three event counters, first one thread at a time for how counts split by kind and
 * reason, then with several threads recording at once to show that no increment is lost.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "trevik/flow/drop_counters.h"
#include "trevik/flow/straggler_counters.h"
#include "trevik/overrun_counter.h"

namespace trevik {
namespace {

TEST(StragglerCountersTest, RecordCountsPerKindAndReturnsTheTotal) {
  StragglerCounters counters;
  EXPECT_EQ(counters.record(FrameType::Chunk), 1u);
  EXPECT_EQ(counters.record(FrameType::Chunk), 2u);
  EXPECT_EQ(counters.record(FrameType::End), 3u);
  EXPECT_EQ(counters.get(FrameType::Chunk), 2u);
  EXPECT_EQ(counters.get(FrameType::End), 1u);
  EXPECT_EQ(counters.get(FrameType::Policy), 0u);
}

TEST(DropCountersTest, CountsByReasonAndKind) {
  DropCounters drops;
  EXPECT_EQ(drops.total(), 0u);
  drops.record(DropCounters::kChannelClosedRow, FrameType::Chunk);
  drops.record(DropCounters::kChannelClosedRow, FrameType::Chunk);
  drops.record(0, FrameType::Policy);
  // Together with row 0 above, this covers both ends of the row range.
  drops.record(DropCounters::kRows - 1, FrameType::Hello);
  EXPECT_EQ(drops.get(DropCounters::kChannelClosedRow, FrameType::Chunk), 2u);
  EXPECT_EQ(drops.get(0, FrameType::Chunk), 0u);
  drops.record(DropCounters::kChannelClosedRow, FrameType::End);
  // Two Chunk records plus one End record; the row total sums over the kinds.
  EXPECT_EQ(drops.row_total(DropCounters::kChannelClosedRow), 3u);
  EXPECT_EQ(drops.row_total(0), 1u);
  EXPECT_EQ(drops.total(), 5u);
}

TEST(CountersTest, ConcurrentRecordsAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  StragglerCounters stragglers;
  DropCounters drops;
  OverrunCounter overruns;
  EXPECT_EQ(overruns.load(), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Each
    // thread records its own kind, so the totals below must add up four separate cells of 1000.
    threads.emplace_back([&, t] {
      FrameType kind = FrameType::ALL[t];
      for (int i = 0; i < kEach; ++i) {
        stragglers.record(kind);
        drops.record(DropCounters::kChannelClosedRow, kind);
        overruns.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stragglers.total(), uint64_t{kThreads * kEach});
  EXPECT_EQ(drops.total(), uint64_t{kThreads * kEach});
  EXPECT_EQ(overruns.load(), uint64_t{kThreads * kEach});
}

}  // namespace
}  // namespace trevik
