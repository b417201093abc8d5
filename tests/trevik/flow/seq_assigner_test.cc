/*
 * Tests which frame kinds belong to a request's data flow and how SeqAssigner numbers them.
 * assign() writes the next number of the frame's flow into the frame, leaves frames outside a flow
 * as they are, and remove() forgets a flow's counter. Flows are told apart by id and routing id
 * together.
 */
#include "trevik/flow/seq_assigner.h"

#include <gtest/gtest.h>

#include <vector>

#include "trevik/flow/data_flow.h"

namespace trevik {
namespace {

const MessageId kRequestId = MessageId::uint(1);

Frame frame(FrameType kind, const MessageId& id, std::optional<MessageId> routing = std::nullopt) {
  Frame f(kind, id);
  f.routing_id = std::move(routing);
  return f;
}

TEST(DataFlowTest, OnlyRequestTrafficBelongsToAFlow) {
  std::vector<FrameType> in_flow, outside;
  for (FrameType kind : FrameType::ALL) (in_data_flow(kind) ? in_flow : outside).push_back(kind);
  EXPECT_EQ(in_flow, (std::vector<FrameType>{FrameType::Req, FrameType::Chunk, FrameType::End,
                                             FrameType::Log, FrameType::Err, FrameType::StreamStart,
                                             FrameType::StreamEnd}));
  // With the seven kinds above this accounts for all 15, so a newly added kind fails here until it
  // is placed on one side.
  EXPECT_EQ(outside.size(), 8u);
}

TEST(SeqAssignerTest, NumbersAFlowsFramesAcrossKindsAndSkipsConnectionTraffic) {
  SeqAssigner seq;
  std::vector<FrameType> kinds = {FrameType::Req,   FrameType::StreamStart, FrameType::Credit,
                                  FrameType::Chunk, FrameType::Cancel,      FrameType::Heartbeat,
                                  FrameType::End};
  // Credit, Cancel and Heartbeat keep the 0 they were built with and use up no number: Chunk gets
  // 2 right after StreamStart's 1.
  std::vector<uint64_t> want = {0, 1, 0, 2, 0, 0, 3};
  for (size_t i = 0; i < kinds.size(); ++i) {
    Frame f = frame(kinds[i], kRequestId);
    seq.assign(f);
    EXPECT_EQ(f.seq, want[i]) << kinds[i];
  }
}

TEST(SeqAssignerTest, AFrameOutsideTheFlowKeepsTheSeqItWasBuiltWith) {
  SeqAssigner seq;
  Frame f = frame(FrameType::Heartbeat, kRequestId);
  f.seq = 41;
  seq.assign(f);
  EXPECT_EQ(f.seq, 41u);
  EXPECT_EQ(seq.size(), 0u);
}

TEST(SeqAssignerTest, FlowsAreKeyedByIdAndRoutingId) {
  SeqAssigner seq;
  const std::vector<Frame> flows = {
      frame(FrameType::Chunk, kRequestId),
      frame(FrameType::Chunk, kRequestId, MessageId::uint(9)),
      frame(FrameType::Chunk, kRequestId, MessageId::uint(10)),
      frame(FrameType::Chunk, MessageId::uint(2)),
  };
  for (int round = 0; round < 3; ++round) {
    // Copied on purpose: assign() writes into the copy, and the frames in the table stay as built
    // for the next round.
    for (Frame f : flows) {
      seq.assign(f);
      EXPECT_EQ(f.seq, static_cast<uint64_t>(round));
    }
  }
  EXPECT_EQ(seq.size(), flows.size());
}

TEST(SeqAssignerTest, ARemovedFlowStartsAgainAtZero) {
  SeqAssigner seq;
  Frame f = frame(FrameType::Log, kRequestId);
  seq.assign(f);
  // The second call moves the flow to seq 1, so the 0 after removal can only come from a restart.
  seq.assign(f);
  seq.remove(f.flow_key());
  seq.remove(f.flow_key());  // nothing left: no effect
  seq.assign(f);
  EXPECT_EQ(f.seq, 0u);
}

}  // namespace
}  // namespace trevik
