#include "trevik/cartridge_runtime/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/checksum_helpers.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::eventually;
using testing::RecordingFrameSender;
using test_support::Latch;

constexpr size_t kBig = ChunkPipeline::kHelperThreshold / 2;  // two make a helper's group

ChunkPipeline::MakeChunk chunk_maker() {
  return [](Bytes payload, uint64_t index, uint64_t checksum) {
    return Frame::chunk(MessageId::uint(1), "s", 0, std::move(payload), index, checksum);
  };
}

// A payload that tells where it belongs: every byte derives from its number.
Bytes numbered(uint64_t number, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(number * 31 + i);
  return b;
}

// Records frames; the first send waits until the test opens its latch, and
// sends fail from the `fail_from`-th frame on.
class ControlledSender final : public FrameSender {
 public:
  common::Result<void, RuntimeError> send(const Frame& frame) override {
    if (hold_first_ && calls_.fetch_add(1) == 0) {
      entered_.store(true);
      EXPECT_TRUE(latch_.wait());
    }
    std::lock_guard lock(mu_);
    if (frames_.size() >= fail_from_) return common::err(RuntimeError::handler("sender gone"));
    frames_.push_back(frame);
    return {};
  }
  void hold_first() { hold_first_ = true; }
  void fail_from(size_t n) { fail_from_ = n; }
  bool entered() const { return entered_.load(); }
  Latch& latch() { return latch_; }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  bool hold_first_ = false;
  size_t fail_from_ = static_cast<size_t>(-1);
  std::atomic<int> calls_{0};
  std::atomic<bool> entered_{false};
  Latch latch_;
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
};

// Large groups (to helpers) and small ones (hashed by the caller) mixed, with
// and without helpers: whatever thread finishes first, the CHUNKs leave in
// submission order with their own payload, index and checksum.
TEST(ChunkPipelineTest, ChunksLeaveInSubmissionOrderWhicheverThreadHashedThem) {
  struct Case {
    const char* name;
    std::vector<std::vector<size_t>> groups;  // payload sizes per group
  };
  const Case cases[] = {
      {"large then small", {{kBig, kBig, kBig, kBig}, {10}, {20, 30}, {kBig, kBig}, {1}}},
      {"many large", {{kBig, kBig}, {kBig, kBig}, {kBig, kBig}, {kBig, kBig}, {kBig, kBig}}},
      {"small only", {{1, 2, 3}, {4}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}}},
      {"one payload over the helper threshold", {{3 * kBig}, {7}, {3 * kBig}}},
  };
  for (size_t helper_count : {0, 1, 3}) {
    ChecksumHelpers helpers(helper_count);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", helpers " + std::to_string(helper_count));
      auto sender = std::make_shared<RecordingFrameSender>();
      auto pipeline = ChunkPipeline::create(sender, chunk_maker(), &helpers);
      uint64_t number = 0;
      std::vector<Bytes> expected;
      for (const auto& sizes : c.groups) {
        std::vector<Bytes> group;
        for (size_t size : sizes) {
          group.push_back(numbered(number++, size));
          expected.push_back(group.back());
        }
        ASSERT_TRUE(pipeline->submit(std::move(group)).ok());
      }
      ASSERT_TRUE(pipeline->drain().ok());
      std::vector<Frame> frames = sender->frames();
      ASSERT_EQ(frames.size(), expected.size());
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].chunk_index, i);
        EXPECT_EQ(*frames[i].payload, expected[i]) << "frame " << i;
        EXPECT_EQ(frames[i].checksum, chunk_checksum(expected[i]));
      }
      EXPECT_EQ(pipeline->sent(), expected.size());
    }
  }
}

// One helper, stuck sending the first group (payloads 0 and 1, kBig each)
// until the test opens the sender's latch.
class StuckSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender->hold_first();
    ASSERT_TRUE(pipeline->submit({numbered(0, kBig), numbered(1, kBig)}).ok());
    ASSERT_TRUE(eventually([&] { return sender->entered(); }));
  }
  void TearDown() override { sender->latch().open(); }

  ChecksumHelpers helpers{1};
  std::shared_ptr<ControlledSender> sender = std::make_shared<ControlledSender>();
  std::shared_ptr<ChunkPipeline> pipeline = ChunkPipeline::create(sender, chunk_maker(), &helpers);
};

// While one thread is sending, a group finished by another is left for it:
// submit() returns at once instead of waiting, and the order still holds.
TEST_F(StuckSenderTest, AGroupFinishedWhileAnotherThreadSendsWaitsItsTurn) {
  ASSERT_TRUE(pipeline->submit({numbered(2, 5)}).ok());  // hashed here, left for the helper
  EXPECT_TRUE(sender->frames().empty());
  EXPECT_EQ(pipeline->sent(), 0u);

  sender->latch().open();
  ASSERT_TRUE(pipeline->drain().ok());
  std::vector<Frame> frames = sender->frames();
  ASSERT_EQ(frames.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].chunk_index, i);
    EXPECT_EQ(*frames[i].payload, numbered(i, i < 2 ? kBig : 5));
  }
}

// Without send credit nothing else holds a writer back: once kMaxQueued groups
// are waiting for a stuck sender, submit() waits too instead of piling up data.
TEST_F(StuckSenderTest, SubmitWaitsWhileTooManyGroupsAreQueued) {

  constexpr uint64_t kSmall = 20;
  std::atomic<uint64_t> submitted{0};
  std::thread writer([&] {
    for (uint64_t i = 0; i < kSmall; ++i) {
      EXPECT_TRUE(pipeline->submit({numbered(2 + i, 3)}).ok());
      submitted++;
    }
  });
  ASSERT_TRUE(eventually([&] { return submitted.load() == ChunkPipeline::kMaxQueued - 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(submitted.load(), ChunkPipeline::kMaxQueued - 1);  // the stuck group and 7 more

  sender->latch().open();
  writer.join();
  ASSERT_TRUE(pipeline->drain().ok());
  std::vector<Frame> frames = sender->frames();
  ASSERT_EQ(frames.size(), 2 + kSmall);
  for (uint64_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].chunk_index, i);
}

// drain() does not return while a helper is still sending an earlier group.
TEST_F(StuckSenderTest, DrainWaitsForGroupsStillOnTheirWay) {

  std::atomic<bool> drained{false};
  std::thread waiter([&] {
    EXPECT_TRUE(pipeline->drain().ok());
    drained.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(drained.load());
  sender->latch().open();
  waiter.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(sender->frames().size(), 2u);
}

// After a send fails, nothing more is sent: the rest of the failing group and
// every later group are dropped, and every later call answers the failure.
TEST(ChunkPipelineTest, ASendFailureDropsWhatFollowsAndIsAnsweredFromThenOn) {
  for (size_t helper_count : {0, 2}) {
    SCOPED_TRACE("helpers " + std::to_string(helper_count));
    ChecksumHelpers helpers(helper_count);
    auto sender = std::make_shared<ControlledSender>();
    sender->fail_from(3);
    auto pipeline = ChunkPipeline::create(sender, chunk_maker(), &helpers);
    uint64_t number = 0;
    for (int g = 0; g < 4; ++g) {
      std::vector<Bytes> group;
      for (int i = 0; i < 2; ++i) group.push_back(numbered(number++, kBig));
      (void)pipeline->submit(std::move(group));  // may answer the failure already
    }
    auto drained = pipeline->drain();
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error().to_string(), "Handler error: sender gone");
    EXPECT_EQ(pipeline->sent(), 3u);
    EXPECT_EQ(sender->frames().size(), 3u);

    auto later = pipeline->submit({numbered(99, 4)});
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().to_string(), "Handler error: sender gone");
    ASSERT_FALSE(pipeline->drain().ok());
    EXPECT_EQ(sender->frames().size(), 3u);
  }
}

TEST(ChunkPipelineTest, NothingSubmittedDrainsAtOnce) {
  auto sender = std::make_shared<RecordingFrameSender>();
  auto pipeline = ChunkPipeline::create(sender, chunk_maker(), nullptr);
  EXPECT_TRUE(pipeline->drain().ok());
  EXPECT_TRUE(pipeline->submit({}).ok());
  EXPECT_TRUE(pipeline->drain().ok());
  EXPECT_EQ(pipeline->sent(), 0u);
  EXPECT_TRUE(sender->frames().empty());
}

// The helpers never queue: with every helper busy, try_run refuses at once and
// does not run the task; a helper that is done takes work again.
TEST(ChecksumHelpersTest, RefusesWhenEveryHelperIsBusy) {
  ChecksumHelpers none(0);
  std::atomic<int> ran{0};
  EXPECT_FALSE(none.try_run([&] { ran++; }));

  ChecksumHelpers one(1);
  Latch latch;
  std::atomic<bool> started{false};
  ASSERT_TRUE(one.try_run([&] {
    started.store(true);
    EXPECT_TRUE(latch.wait());
  }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_FALSE(one.try_run([&] { ran++; }));
  latch.open();
  ASSERT_TRUE(eventually([&] { return one.try_run([&] { ran++; }); }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), 1);  // the refused tasks never ran
}

}  // namespace
}  // namespace trevik::cartridge_runtime
