// How far a writer has come: work left for a position starts once the writer gets there,
// exactly once and no sooner, or is dropped unstarted when the writer ends first.
#include "vek/data/written_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace vek::data {
namespace {

TEST(WrittenBytesTest, WorkStartsInTheWriteThatReachesItsPosition) {
  WrittenBytes written;
  written.add(10);
  std::vector<uint64_t> started;  // the count each piece of work saw when it started
  auto note = [&] { started.push_back(written.load()); };
  written.call_at(10, note);  // reached already: at once, on this thread
  ASSERT_EQ(started, (std::vector<uint64_t>{10}));

  written.call_at(300, note);
  written.call_at(100, note);
  written.call_at(200, note);
  written.call_at(100, note);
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

// Work left for the very position the writer reaches at the same moment: it starts, whichever
// of the two gets there first (a writer waiting for work that nobody starts would wait
// forever).
TEST(WrittenBytesTest, WorkLeftJustAsTheWriterGetsThereStarts) {
  constexpr int kRounds = 20000;
  WrittenBytes written;
  std::atomic<int> go{-1};
  std::atomic<int> started{-1};
  std::atomic<bool> give_up{false};
  std::thread leaver([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (go.load() < i) {
        if (give_up.load()) return;
      }
      written.call_at(static_cast<uint64_t>(i) + 1, [&started, i] { started.store(i); });
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    go.store(i);
    written.add(1);
    // Most rounds end within microseconds: spin a little before waiting in earnest.
    bool ran = false;
    for (int spin = 0; spin < 100000 && !ran; ++spin) ran = started.load() >= i;
    if (!ran && !test_support::eventually([&] { return started.load() >= i; })) {
      give_up.store(true);
      ADD_FAILURE() << "the work left for position " << i + 1 << " never started";
      break;
    }
  }
  leaver.join();
}

}  // namespace
}  // namespace vek::data
