/*
 * Feeds hand-built frames of one request to a FrameChecker and compares the violations it records
 * with the expected ones. Each case in kCases is a list of steps, a frame or a grant, which one
 * parameterised test replays in order on a new checker. A separate test follows the credit balance
 * of a single stream from before its start to the end of its flow. The helpers fill in valid
 * fields by default, so a case spells out just the numbers it is about.
 */
#include "support/frame_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/fnv1a.h"
#include "trevik/cbor_writer.h"

namespace test_support {
namespace {

using ::testing::HasSubstr;
using trevik::Bytes;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::MessageId;

// Expected texts contain this id as "Uint(7)", so they must change together with it.
const MessageId kId = MessageId::uint(7);
const MessageId kRouting = MessageId::uint(99);

// Overwrites both fields: leaving out the routing id clears it, which puts the frame in the flow
// that has none.
Frame at(Frame f, uint64_t seq, std::optional<MessageId> routing = std::nullopt) {
  f.seq = seq;
  f.routing_id = routing;
  return f;
}

Frame start(uint64_t seq, const char* stream = "s") {
  return at(Frame::stream_start(kId, stream, "media:", std::nullopt), seq);
}

// The value sent is the index itself. The checksum is taken before the payload is moved into the
// frame.
Frame chunk(uint64_t seq, uint64_t index, const char* stream = "s") {
  Bytes payload = trevik::encode_cbor(CborValue::uint(index)).value();
  uint64_t sum = fnv1a64(payload);
  return Frame::chunk(kId, stream, seq, std::move(payload), index, sum);
}

// Payload and checksum come separately so a case can break one and keep the other right. The index
// is fixed at 0, so this must be the stream's first CHUNK.
Frame chunk_with(uint64_t seq, Bytes payload, uint64_t checksum) {
  return Frame::chunk(kId, "s", seq, std::move(payload), 0, checksum);
}

Frame stream_end(uint64_t seq, uint64_t count) {
  return at(Frame::stream_end(kId, "s", count), seq);
}

Frame end(uint64_t seq, std::optional<MessageId> routing = std::nullopt) {
  return at(Frame::end_ok(kId, std::nullopt), seq, routing);
}

Frame log(uint64_t seq, std::optional<MessageId> routing = std::nullopt) {
  return at(Frame::progress(kId, "half way", 0.5f), seq, routing);
}

// One step of a case: a frame from the cartridge, or a grant by the host to
// stream "s".
struct Step {
  // Absent means the step is a grant, whatever its amount.
  std::optional<Frame> frame;
  uint64_t grant = 0;
};
Step grant(uint64_t n) { return Step{std::nullopt, n}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  // An empty list demands that nothing is recorded.
  std::vector<const char*> expected;  // one substring per violation, in order
};

// Cases run with an initial credit of 2.
const Bytes kTwoValues = {0x01, 0x02};
const Bytes kCutArray = {0x82, 0x01};

// After a wrong seq the checker carries on from the number it received: 0, 2, 3 gives one
// violation at 2, and 3 is then accepted. Each broken case therefore expects a single entry. For
// credit, two CHUNKs take the balance from 2 to 0, which is allowed, and a third takes it to -1,
// unless a grant of 1 comes first.
const std::vector<Case> kCases = {
    {"a well-formed response",
     {{start(0)}, {chunk(1, 0)}, {chunk(2, 1)}, {stream_end(3, 2)}, {log(4)}, {end(5)}},
     {}},
    {"connection frames are not numbered",
     {{at(Frame(FrameType::Heartbeat, kId), 0)},
      {log(0)},
      {at(Frame::credit_frame(kId, "s", 1, false), 0)},
      {end(1)}},
     {}},
    {"flows with other routing ids are numbered on their own",
     {{log(0)}, {log(0, kRouting)}, {log(1)}, {end(1, kRouting)}, {end(2)}},
     {}},
    {"a skipped seq", {{log(0)}, {log(2)}, {log(3)}}, {"Log seq=2 of Uint(7): seq 2, expected 1"}},
    {"a repeated seq", {{log(0)}, {log(0)}}, {"seq 0, expected 1"}},
    {"a first frame not at 0", {{log(1)}}, {"seq 1, expected 0"}},
    {"a second END",
     {{end(0)}, {end(0)}},
     {"End seq=0 of Uint(7): arrived after its flow's END or ERR"}},
    {"a LOG after ERR",
     {{at(Frame::err(kId, "X", trevik::AttributionClass::Internal, "m", std::nullopt).value(), 0)},
      {log(1)}},
     {"after its flow's END or ERR"}},
    {"a CHUNK before its STREAM_START",
     {{chunk(0, 0)}},
     {"belongs to a stream that never started"}},
    {"a stream started twice", {{start(0)}, {start(1)}}, {"already started"}},
    {"a CHUNK after STREAM_END",
     {{start(0)}, {stream_end(1, 0)}, {chunk(2, 0)}},
     {"after its stream's STREAM_END"}},
    {"a chunk index gap",
     {{start(0)}, {chunk(1, 0)}, {chunk(2, 2)}},
     {"chunk index 2, expected 1"}},
    {"chunk indexes count per stream",
     {{start(0, "a")}, {start(1, "b")}, {chunk(2, 0, "a")}, {chunk(3, 0, "b")}, {chunk(4, 1, "a")}},
     {}},
    {"a wrong checksum",
     {{start(0)}, {chunk_with(1, {0x01}, fnv1a64(Bytes{0x01}) ^ 1)}},
     {"checksum"}},
    {"two values in one CHUNK",
     {{start(0)}, {chunk_with(1, kTwoValues, fnv1a64(kTwoValues))}},
     {"not the CBOR encoding of exactly one value"}},
    {"a value cut short",
     {{start(0)}, {chunk_with(1, kCutArray, fnv1a64(kCutArray))}},
     {"not the CBOR encoding of exactly one value"}},
    {"a chunk_count that differs",
     {{start(0)}, {chunk(1, 0)}, {stream_end(2, 2)}},
     {"chunk_count 2, but 1 CHUNKs came"}},
    {"the initial credit spent", {{start(0)}, {chunk(1, 0)}, {chunk(2, 1)}}, {}},
    {"one CHUNK beyond the credit",
     {{start(0)}, {chunk(1, 0)}, {chunk(2, 1)}, {chunk(3, 2)}},
     {"Chunk seq=3 of Uint(7) stream \"s\": overspends credit (balance -1)"}},
    {"a grant makes room", {{start(0)}, {chunk(1, 0)}, {chunk(2, 1)}, grant(1), {chunk(3, 2)}}, {}},
};

class FrameCheckerCase : public ::testing::TestWithParam<Case> {};

TEST_P(FrameCheckerCase, RecordsExactlyTheBrokenRules) {
  FrameChecker checker(trevik::Limits{.initial_credit = 2});
  for (const Step& step : GetParam().steps) {
    if (step.frame) {
      checker.received(*step.frame);
    } else {
      // Grants go to stream "s" of the flow without a routing id, so a case cannot grant to a
      // stream of another name or flow.
      checker.granted(StreamKey{trevik::FlowKey{kId, std::nullopt}, "s"}, step.grant);
    }
  }
  std::vector<std::string> got = checker.take_violations();
  // Must stop the test on a mismatch: the loop below uses the same index for both lists and would
  // run past the end of the shorter one.
  ASSERT_EQ(got.size(), GetParam().expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], HasSubstr(GetParam().expected[i]));
  // Taking the violations must also have emptied the checker's list.
  EXPECT_TRUE(checker.violations().empty());
}

// gtest takes only letters, digits and underscores in these names, so "a skipped seq" becomes
// "a_skipped_seq". Two case names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Rules, FrameCheckerCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             // The cast matters where char is signed: isalnum is undefined for
                             // negative values other than EOF.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(FrameChecker, KeepsTheLedgerOfEachStream) {
  FrameChecker checker(trevik::Limits{.initial_credit = 3});
  const StreamKey s{trevik::FlowKey{kId, std::nullopt}, "s"};
  EXPECT_EQ(checker.credit(s), std::nullopt);
  checker.granted(s, 5);  // before its start: nothing to grant to
  checker.received(start(0));
  EXPECT_EQ(checker.credit(s), 3);
  checker.received(chunk(1, 0));
  checker.granted(s, 4);
  // 3 at the start, less 1 for the CHUNK, plus 4 granted. The earlier grant of 5 left no trace.
  EXPECT_EQ(checker.credit(s), 6);
  EXPECT_FALSE(checker.ended(s.flow));
  // The stream is still open here; an END without its STREAM_END ends the flow and is not recorded
  // as a violation.
  checker.received(end(2));
  EXPECT_TRUE(checker.ended(s.flow));
  EXPECT_TRUE(checker.violations().empty());
}

}  // namespace
}  // namespace test_support
