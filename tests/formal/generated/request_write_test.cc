// The write decision for outgoing frames: which frames still go out after a
// flow ended, and which end it.

#include "formal/generated/request_write.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "formal/generated/decisions_fixture.h"

namespace formal::request {
namespace {

using generated::testing::DecisionsTest;

class RequestWriteTest : public DecisionsTest {};

struct Row {
  const char* name;
  std::uint8_t wire;
  FrameIndex index;
  Write live;   // flow not yet ended
  Write ended;  // flow already ended
};

constexpr Write E = Write::kEmit;
constexpr Write T = Write::kEmitTerminal;
constexpr Write S = Write::kSuppress;

const std::vector<Row> kRows = {
    {"HELLO", 0, FrameIndex::kHello, E, E},
    {"REQ", 1, FrameIndex::kReq, E, S},
    {"CHUNK", 3, FrameIndex::kChunk, E, S},
    {"END", 4, FrameIndex::kEnd, T, S},
    {"LOG", 5, FrameIndex::kLog, E, S},
    {"ERR", 6, FrameIndex::kErr, T, S},
    {"HEARTBEAT", 7, FrameIndex::kHeartbeat, E, E},
    {"STREAM_START", 8, FrameIndex::kStreamStart, E, S},
    {"STREAM_END", 9, FrameIndex::kStreamEnd, E, S},
    {"RELAY_NOTIFY", 10, FrameIndex::kRelayNotify, E, E},
    {"RELAY_STATE", 11, FrameIndex::kRelayState, E, E},
    {"CANCEL", 12, FrameIndex::kCancel, E, E},
    {"CREDIT", 13, FrameIndex::kCredit, E, E},
    {"CLOSE_STREAM", 14, FrameIndex::kCloseStream, E, E},
    {"POLICY", 15, FrameIndex::kPolicy, E, E},
};

TEST_F(RequestWriteTest, EveryFrameKindOnLiveAndEndedFlows) {
  for (const Row& r : kRows) {
    EXPECT_EQ(write(false, r.index), r.live) << r.name << " on a live flow";
    EXPECT_EQ(write(true, r.index), r.ended) << r.name << " on an ended flow";
  }
}

TEST_F(RequestWriteTest, WireTypesMapToTheDenseIndex) {
  for (const Row& r : kRows) EXPECT_EQ(frame_index_of_wire(r.wire), r.index) << r.name;
  for (std::uint8_t bad : {2, 16, 17, 255}) {
    EXPECT_EQ(frame_index_of_wire(bad), std::nullopt) << int(bad);
  }
}

// The writer marks a flow ended only after an emit-terminal frame was written;
// this drives the decision the way the writer does, with a failing first END.
TEST_F(RequestWriteTest, TheFlowEndsOnlyAfterTheTerminalFrameIsWritten) {
  bool terminated = false;
  auto send = [&terminated](FrameIndex frame, bool write_succeeds) {
    Write w = write(terminated, frame);
    if (w == Write::kSuppress) return false;
    if (write_succeeds && w == Write::kEmitTerminal) terminated = true;
    return write_succeeds;
  };
  EXPECT_TRUE(send(FrameIndex::kChunk, true));
  EXPECT_FALSE(send(FrameIndex::kEnd, false));  // the write failed: still live
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(send(FrameIndex::kChunk, true));
  EXPECT_TRUE(send(FrameIndex::kErr, true));
  EXPECT_TRUE(terminated);
  EXPECT_EQ(write(terminated, FrameIndex::kEnd), Write::kSuppress);
  EXPECT_EQ(write(terminated, FrameIndex::kErr), Write::kSuppress);
  EXPECT_EQ(write(terminated, FrameIndex::kCancel), Write::kEmit);
}

TEST_F(RequestWriteTest, AnyNonZeroTerminalByteIsTerminal) {
  runtime::Obj emit = generated::Kestrane_Trevik_Request_write(false, 2);
  runtime::ctor_scalars(emit)[0] = 7;
  EXPECT_EQ(runtime::facade::take<Write>(emit), Write::kEmitTerminal);
  std::uint64_t beats = runtime::HEARTBEATS;
  EXPECT_EQ(runtime::facade::take<Write>(generated::Kestrane_Trevik_Request_write(true, 2)),
            Write::kSuppress);
  EXPECT_EQ(runtime::HEARTBEATS, beats);  // suppress is a scalar
}

}  // namespace
}  // namespace formal::request
