// Progress of a download group: sizes only rise, sums follow the items, speeds need samples.
#include "vek/data/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace vek::data {
namespace {

using namespace std::chrono_literals;
using utils::UniqueId;

// These tests feed sizes and byte counts into a download group through its item updaters, then
// read the sums, completion state and speeds back from the group. The fixture's group reads its
// time from a value that the test moves, so the speed tests run without sleeping: they advance the
// clock, add bytes, then ask for a report. Tests that need a fresh group per case or round build
// their own, and leave out the clock where time plays no part.
class ProgressTest : public ::testing::Test {
 protected:
  // A clock the test moves by hand.
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // The lambda holds its own shared pointer to the time point, so later changes through now_ are
  // seen by the group. now_ must stay declared above group_, because members are initialized in
  // declaration order.
  std::shared_ptr<GroupProgress> group_ =
      GroupProgress::with_speed_config(10s, 4, [now = now_] { return *now; });

  void advance(std::chrono::nanoseconds d) { *now_ += d; }
};

TEST_F(ProgressTest, EmptyGroupHasNothingAndIsNotComplete) {
  EXPECT_EQ(group_->n_items(), 0u);
  // With no items nothing is unfinished, yet an empty group must not count as complete.
  EXPECT_FALSE(group_->all_items_complete());
  auto report = group_->report();
  EXPECT_EQ(report.total_bytes, 0u);
  EXPECT_EQ(report.total_bytes_completed, 0u);
  EXPECT_EQ(report.transfer_bytes, 0u);
  EXPECT_EQ(report.transfer_bytes_completed, 0u);
  EXPECT_FALSE(group_->item_report(UniqueId(12345)).has_value());
}

TEST_F(ProgressTest, SumsFollowEveryItem) {
  auto a = group_->new_item(UniqueId(1), "a.bin");
  auto b = group_->new_item(UniqueId(2), "b.bin");
  a->update_item_size(100, true);
  b->update_item_size(50, false);
  a->update_transfer_size(40);
  b->update_transfer_size(30);
  a->add_completed_bytes(60);
  b->add_completed_bytes(50);
  a->add_transfer_bytes_completed(10);
  b->add_transfer_bytes_completed(0);
  auto report = group_->report();
  // Item sizes give 100 + 50 = 150 and completed bytes 60 + 50 = 110; transfers are summed apart
  // from them, 40 + 30 = 70 and 10 + 0 = 10.
  EXPECT_EQ(report.total_bytes, 150u);
  EXPECT_EQ(report.total_bytes_completed, 110u);
  EXPECT_EQ(report.transfer_bytes, 70u);
  EXPECT_EQ(report.transfer_bytes_completed, 10u);
  auto item = group_->item_report(UniqueId(1));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->name, "a.bin");
  EXPECT_EQ(item->total_bytes, 100u);
  EXPECT_EQ(item->completed_bytes, 60u);
  EXPECT_EQ(group_->n_items(), 2u);
}

TEST_F(ProgressTest, SizesOnlyRiseAndFreezeOnceFinal) {
  struct Case {
    uint64_t first;
    bool first_final;
    uint64_t second;
    bool second_final;
    uint64_t expected;
  };
  const Case cases[] = {
      {100, false, 50, false, 100},  // never lowered
      {100, true, 200, false, 100},  // frozen by the final size
      {100, false, 200, true, 200},  // a final raise still raises
      {100, false, 50, true, 100},   // a smaller final size freezes without lowering
  };
  for (const auto& c : cases) {
    auto group = GroupProgress::with_speed_config(10s, 4);
    auto item = group->new_item(UniqueId(1), "f");
    item->update_item_size(c.first, c.first_final);
    item->update_item_size(c.second, c.second_final);
    // The group must grow by the difference only: raising 100 to 200 gives 200, not 300.
    EXPECT_EQ(group->report().total_bytes, c.expected);
    EXPECT_EQ(group->item_report(UniqueId(1))->total_bytes, c.expected);
  }
}

TEST_F(ProgressTest, ConcurrentRaisesAddExactlyTheHighest) {
  for (int round = 0; round < 50; ++round) {
    auto group = GroupProgress::with_speed_config(10s, 4);
    auto one = group->new_item(UniqueId(1), "f");
    // A second updater on the same item and group lets both threads race on one size.
    ItemProgressUpdater two(one->item(), group);
    std::thread t1([&] { one->update_item_size(70, false); });
    std::thread t2([&] { two.update_item_size(90, false); });
    t1.join();
    t2.join();
    EXPECT_EQ(one->item()->total_bytes.load(), 90u);
    // Either order must end at 90: 70 then 20 more, or 90 then nothing.
    EXPECT_EQ(group->report().total_bytes, 90u);
  }
}

TEST_F(ProgressTest, CompleteOnlyWithFinalSizeAndAllBytes) {
  auto item = group_->new_item(UniqueId(1), "f");
  item->update_item_size(10, false);
  item->add_completed_bytes(10);
  // All 10 known bytes are there, but the size may still rise until it is final.
  EXPECT_FALSE(group_->all_items_complete());
  // Repeating the same size raises nothing, yet the final flag must still take effect.
  item->update_item_size(10, true);
  EXPECT_TRUE(group_->all_items_complete());
  // An item added later, with 0 of 5 bytes done, makes a complete group incomplete again.
  auto other = group_->new_item(UniqueId(2), "g");
  other->update_item_size(5, true);
  EXPECT_FALSE(group_->all_items_complete());
}

TEST_F(ProgressTest, RatesNeedTheMinimumSamplesAndTime) {
  auto item = group_->new_item(UniqueId(1), "f");
  // Three steps stay one short of the minimum of 4 samples given to the group.
  for (int i = 0; i < 3; ++i) {
    advance(1s);
    item->add_completed_bytes(1000);
    item->add_transfer_bytes_completed(500);
    auto report = group_->report();
    EXPECT_FALSE(report.completion_rate.has_value()) << i;
    EXPECT_FALSE(report.transfer_rate.has_value()) << i;
  }
  // No time passed: no sample, still no rates.
  EXPECT_FALSE(group_->report().completion_rate.has_value());
  advance(1s);
  item->add_completed_bytes(1000);
  item->add_transfer_bytes_completed(500);
  auto report = group_->report();
  ASSERT_TRUE(report.completion_rate.has_value());
  ASSERT_TRUE(report.transfer_rate.has_value());
  EXPECT_GT(*report.completion_rate, 0.0);
  // The first sample weighs a whole half-life, so the rate stays below the true 1000 B/s.
  EXPECT_LT(*report.completion_rate, 1000.0);
  // Both rates cover the same time steps, so 500 against 1000 bytes per step keeps them at a ratio
  // of 2 however the samples are weighted.
  EXPECT_NEAR(*report.transfer_rate * 2, *report.completion_rate, 1e-6);
}

TEST_F(ProgressTest, ZeroWindowStillMakesAUsableGroup) {
  auto group = GroupProgress::with_speed_config(0s, 1, [now = now_] { return *now; });
  auto item = group->new_item(UniqueId(1), "f");
  advance(1s);
  item->add_completed_bytes(100);
  auto report = group->report();
  ASSERT_TRUE(report.completion_rate.has_value());
  // 100 bytes in one second come out undamped, unlike with the 10s setting above.
  EXPECT_NEAR(*report.completion_rate, 100.0, 1e-6);
}

}  // namespace
}  // namespace vek::data
