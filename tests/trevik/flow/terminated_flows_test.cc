/*
 * Checks that TerminatedFlows remembers ended flows up to its cap, dropping them in order of first
 * insertion, and that it refuses a cap of zero.
 */
#include "trevik/flow/terminated_flows.h"

#include <gtest/gtest.h>

namespace trevik {
namespace {

FlowKey flow(uint64_t id) { return FlowKey{MessageId::uint(id), std::nullopt}; }

TEST(TerminatedFlowsTest, ForgetsTheOldestFlowAtItsBound) {
  TerminatedFlows ended(2);
  ended.insert(flow(1));
  ended.insert(flow(2));
  ended.insert(flow(3));
  EXPECT_FALSE(ended.contains(flow(1)));
  EXPECT_TRUE(ended.contains(flow(2)));
  EXPECT_TRUE(ended.contains(flow(3)));

  // Inserting a remembered flow again does not make it the newest.
  ended.insert(flow(2));
  // The memory holds 2 and 3 here. Had the repeat renewed flow 2, this insert would have dropped 3
  // instead.
  ended.insert(flow(4));
  EXPECT_FALSE(ended.contains(flow(2)));
  EXPECT_TRUE(ended.contains(flow(3)));
  EXPECT_TRUE(ended.contains(flow(4)));
  EXPECT_EQ(ended.size(), 2u);
}

TEST(TerminatedFlowsTest, TheRoutingIdIsPartOfTheFlow) {
  TerminatedFlows ended(4);
  ended.insert(FlowKey{MessageId::uint(1), MessageId::uint(2)});
  EXPECT_FALSE(ended.contains(flow(1)));
  EXPECT_TRUE(ended.contains(FlowKey{MessageId::uint(1), MessageId::uint(2)}));
}

TEST(TerminatedFlowsDeathTest, ACapOfZeroIsADefect) {
  // The threadsafe style runs the test binary afresh for the death test instead of continuing in a
  // bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TerminatedFlows{0}, ::testing::ExitedWithCode(1),
              "TerminatedFlows cap must be positive");
}

}  // namespace
}  // namespace trevik
