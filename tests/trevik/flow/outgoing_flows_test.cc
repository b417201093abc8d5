/*
 * Tests how OutgoingFlows numbers frames and suppresses those sent after a flow has ended. The
 * fixture's send() plays the writer: prepare() decides and assigns the seq, then written() is
 * called only if the write succeeded. Suppressed frames show up in the straggler counters shared
 * with the fixture.
 */
#include "trevik/flow/outgoing_flows.h"

#include <gtest/gtest.h>

#include <memory>

namespace trevik {
namespace {

using formal::request::Write;

const MessageId kFlowId = MessageId::uint(1);

class OutgoingFlowsTest : public ::testing::Test {
 protected:
  // Runs one frame through the writer's steps, the write succeeding or not;
  // returns its seq, or -1 when it was suppressed.
  int64_t send(FrameType kind, const MessageId& id, bool write_ok = true) {
    Frame f(kind, id);
    Write decision = flows_.prepare(f);
    if (decision == Write::kSuppress) return -1;
    if (write_ok) flows_.written(f, decision);
    return static_cast<int64_t>(f.seq);
  }

  // Must be declared before flows_, since members are initialized in declaration order and flows_
  // is built from this pointer.
  std::shared_ptr<StragglerCounters> stragglers_ = std::make_shared<StragglerCounters>();
  OutgoingFlows flows_{stragglers_};
};

TEST_F(OutgoingFlowsTest, FramesAfterTheEndAreSuppressedAndCounted) {
  EXPECT_EQ(send(FrameType::Req, kFlowId), 0);
  EXPECT_EQ(send(FrameType::Chunk, kFlowId), 1);
  EXPECT_EQ(send(FrameType::End, kFlowId), 2);
  EXPECT_EQ(flows_.seq().size(), 0u);

  EXPECT_EQ(send(FrameType::Err, kFlowId), -1);
  EXPECT_EQ(send(FrameType::Log, kFlowId), -1);
  EXPECT_EQ(send(FrameType::Cancel, kFlowId), 0);  // connection traffic still goes out
  EXPECT_EQ(stragglers_->get(FrameType::Err), 1u);
  EXPECT_EQ(stragglers_->get(FrameType::Log), 1u);
  EXPECT_EQ(stragglers_->total(), 2u);
}

TEST_F(OutgoingFlowsTest, AFailedTerminalWriteDoesNotEndTheFlow) {
  EXPECT_EQ(send(FrameType::Chunk, kFlowId), 0);
  // The failed write still uses up seq 1, so the retry below gets 2. The flow ends with that
  // retry, and the End after it is suppressed.
  EXPECT_EQ(send(FrameType::Err, kFlowId, /*write_ok=*/false), 1);
  EXPECT_FALSE(flows_.terminated().contains(FlowKey{kFlowId, std::nullopt}));
  EXPECT_EQ(send(FrameType::Err, kFlowId), 2);
  EXPECT_EQ(send(FrameType::End, kFlowId), -1);
}

TEST_F(OutgoingFlowsTest, AnEndedFlowPushedOutOfTheBoundedMemoryIsWrittenAgain) {
  EXPECT_EQ(send(FrameType::Chunk, kFlowId), 0);
  EXPECT_EQ(send(FrameType::End, kFlowId), 1);
  // These flows plus kFlowId fill the memory exactly, so the next flow to end pushes out kFlowId,
  // the oldest.
  for (uint64_t later = 0; later < TerminatedFlows::kWriterCap - 1; ++later) {
    send(FrameType::End, MessageId::uint(1000 + later));
  }
  // Still remembered with 1023 later flows ended.
  EXPECT_EQ(send(FrameType::Log, kFlowId), -1);

  send(FrameType::End, MessageId::uint(5000));
  EXPECT_EQ(flows_.terminated().size(), TerminatedFlows::kWriterCap);
  // Numbering restarts at 0 because the flow's counter was dropped when it ended.
  EXPECT_EQ(send(FrameType::Log, kFlowId), 0);
}

}  // namespace
}  // namespace trevik
