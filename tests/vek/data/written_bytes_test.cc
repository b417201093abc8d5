// How far a writer has come: waits for a position end once the writer gets there, when the
// writer ends, or when the run stops, and no sooner; work left for a position starts once the
// writer gets there, exactly once, or is dropped unstarted when the writer ends first.
#include "vek/data/written_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <stop_token>
#include <vector>

namespace vek::data {
namespace {

using namespace std::chrono_literals;

constexpr auto kEndsWithin = 30s;
// Long enough for a wait that should end to end; a wait that must not end is checked no longer.
constexpr auto kNotBefore = 50ms;

std::future<void> wait_in_background(const WrittenBytes& written, uint64_t position,
                                     std::stop_token stop = {}) {
  return std::async(std::launch::async,
                    [&written, position, stop] { written.wait_for(position, stop); });
}

TEST(WrittenBytesTest, WaitsEndAsTheWriterPassesTheirPositionsInOrder) {
  WrittenBytes written;
  written.add(10);
  written.wait_for(10, {});  // reached already: returns at once
  EXPECT_EQ(written.load(), 10u);

  const std::vector<uint64_t> positions = {300, 100, 200, 100};
  std::vector<std::future<void>> waits;
  for (uint64_t p : positions) waits.push_back(wait_in_background(written, p));
  for (auto& w : waits) EXPECT_EQ(w.wait_for(kNotBefore), std::future_status::timeout);

  written.add(90);  // 100
  ASSERT_EQ(waits[1].wait_for(kEndsWithin), std::future_status::ready);
  ASSERT_EQ(waits[3].wait_for(kEndsWithin), std::future_status::ready);
  EXPECT_EQ(waits[2].wait_for(kNotBefore), std::future_status::timeout);
  written.add(0);
  written.add(150);  // 250
  ASSERT_EQ(waits[2].wait_for(kEndsWithin), std::future_status::ready);
  EXPECT_EQ(waits[0].wait_for(kNotBefore), std::future_status::timeout);
  written.add(50);  // 300
  ASSERT_EQ(waits[0].wait_for(kEndsWithin), std::future_status::ready);
}

TEST(WrittenBytesTest, AnEndedWriterOrAStoppedRunEndsTheWaits) {
  WrittenBytes written;
  std::stop_source stop;
  auto stopped = wait_in_background(written, 1000, stop.get_token());
  auto closed = wait_in_background(written, 1000);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kEndsWithin), std::future_status::ready);
  EXPECT_EQ(closed.wait_for(kNotBefore), std::future_status::timeout);
  written.close();
  ASSERT_EQ(closed.wait_for(kEndsWithin), std::future_status::ready);
  written.wait_for(5000, {});  // closed: no wait at all
}

// Many writes of a few bytes race with waiters coming and going: every wait ends.
TEST(WrittenBytesTest, NoWakeUpIsLostUnderContention) {
  WrittenBytes written;
  std::vector<std::future<void>> waits;
  for (uint64_t p = 1; p <= 2000; p += 37) waits.push_back(wait_in_background(written, p));
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) written.add(1);
  });
  ASSERT_EQ(writer.wait_for(kEndsWithin), std::future_status::ready);
  for (auto& w : waits) ASSERT_EQ(w.wait_for(kEndsWithin), std::future_status::ready);
}

TEST(WrittenBytesTest, WorkStartsInTheWriteThatReachesItsPosition) {
  WrittenBytes written;
  written.add(10);
  std::vector<uint64_t> started;  // the count each piece of work saw when it started
  auto note = [&](uint64_t) { return [&] { started.push_back(written.load()); }; };
  written.call_at(10, note(10));  // reached already: at once, on this thread
  ASSERT_EQ(started, (std::vector<uint64_t>{10}));

  written.call_at(300, note(300));
  written.call_at(100, note(100));
  written.call_at(200, note(200));
  written.call_at(100, note(100));
  written.add(89);  // 99
  EXPECT_EQ(started.size(), 1u);
  written.add(1);  // 100: both at 100
  EXPECT_EQ(started, (std::vector<uint64_t>{10, 100, 100}));
  written.add(150);  // 250
  EXPECT_EQ(started, (std::vector<uint64_t>{10, 100, 100, 250}));
  written.add(50);  // 300
  EXPECT_EQ(started, (std::vector<uint64_t>{10, 100, 100, 250, 300}));
  written.add(1000);
  EXPECT_EQ(started.size(), 5u);  // each once
}

// Work the writer never reaches is let go when it ends, unstarted: what it holds (here a
// marker standing for a fetch that completes as cancelled when dropped) goes with it.
TEST(WrittenBytesTest, AnEndedWriterDropsTheWorkLeftUnstarted) {
  WrittenBytes written;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  written.call_at(500, [&ran, held] { ran = true; });
  held.reset();
  EXPECT_FALSE(watch.expired());
  written.close();
  EXPECT_TRUE(watch.expired());
  written.add(1000);
  EXPECT_FALSE(ran);

  // Left after the end: dropped at once.
  auto late = std::make_shared<int>(0);
  std::weak_ptr<int> watch_late = late;
  written.call_at(0, [&ran, late] { ran = true; });
  late.reset();
  EXPECT_TRUE(watch_late.expired());
  EXPECT_FALSE(ran);
}

// Work is left from several threads while the writer adds a byte at a time: every piece starts
// exactly once, and never before the writer reached its position.
TEST(WrittenBytesTest, WorkLeftWhileTheWriterRacesStartsExactlyOnce) {
  constexpr uint64_t kTotal = 20000;
  WrittenBytes written;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::atomic<int> early{0};
  std::vector<std::thread> leavers;
  for (int t = 0; t < kThreads; ++t) {
    leavers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t position = (static_cast<uint64_t>(i) * 37 + t * 11) % kTotal;
        std::atomic<int>& counter = runs[t * kPerThread + i];
        written.call_at(position, [&written, &counter, &early, position] {
          if (written.load() < position) early.fetch_add(1);
          counter.fetch_add(1);
        });
      }
    });
  }
  std::thread writer([&] {
    for (uint64_t i = 0; i < kTotal; ++i) written.add(1);
  });
  for (auto& t : leavers) t.join();
  writer.join();
  EXPECT_EQ(early.load(), 0);
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "work " << i;
}

}  // namespace
}  // namespace vek::data
