// Frame kinds, message ids, attribution classes and the error types' texts.
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "trevik/attribution_class.h"
#include "trevik/cbor_error.h"
#include "trevik/frame_type.h"
#include "trevik/message_id.h"
#include "trevik/runtime_error.h"
#include "trevik/stream_error.h"

namespace trevik {
namespace {

// Wire value 2 is not assigned, so a kind's index is not its wire value from there on: Chunk has
// wire value 3 but index 2, and Policy has 15 but index 14. The rows must stay in the order of
// FrameType::ALL, because the loop compares position k with both.
TEST(FrameTypeTest, NamesWireValuesAndPositions) {
  struct Case {
    uint8_t wire;
    const char* as_str;
    const char* debug;
  };
  const Case cases[] = {
      {0, "hello", "Hello"},
      {1, "req", "Req"},
      {3, "chunk", "Chunk"},
      {4, "end", "End"},
      {5, "log", "Log"},
      {6, "err", "Err"},
      {7, "heartbeat", "Heartbeat"},
      {8, "stream_start", "StreamStart"},
      {9, "stream_end", "StreamEnd"},
      {10, "relay_notify", "RelayNotify"},
      {11, "relay_state", "RelayState"},
      {12, "cancel", "Cancel"},
      {13, "credit", "Credit"},
      {14, "close_stream", "CloseStream"},
      {15, "policy", "Policy"},
  };
  // Makes a newly added kind fail until it gets a row, and keeps ALL[k] within bounds in the loop
  // below.
  ASSERT_EQ(std::size(cases), FrameType::ALL.size());
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    std::optional<FrameType> t = FrameType::from_wire(c.wire);
    ASSERT_TRUE(t.has_value()) << int{c.wire};
    EXPECT_EQ(t->wire(), c.wire);
    EXPECT_EQ(t->as_str(), c.as_str);
    EXPECT_EQ(t->debug_name(), c.debug);
    EXPECT_EQ(t->index(), k);
    EXPECT_EQ(FrameType::ALL[k], *t);
  }
  // The values cover the gap at 2, the first number past the end, and numbers wider than a byte.
  // 259 is 256 + 3, so narrowing before the lookup would wrongly accept it as a Chunk.
  for (uint64_t bad : {uint64_t{2}, uint64_t{16}, uint64_t{255}, uint64_t{259}, UINT64_MAX}) {
    EXPECT_FALSE(FrameType::from_wire(bad).has_value()) << bad;
  }
}

TEST(MessageIdTest, VariantTakesPartInEqualityAndHashing) {
  MessageId::UuidBytes five{};
  // Puts 5 in the last byte, so that the UUID read as one big-endian number equals the integer id.
  // The two must still be different ids.
  five[15] = 5;
  EXPECT_NE(MessageId::uint(5), MessageId::uuid(five));
  EXPECT_EQ(MessageId::uint(5), MessageId::uint(5));
  EXPECT_EQ(MessageId::uuid(five), MessageId::uuid(five));

  std::unordered_set<MessageId> ids = {MessageId::uint(0), MessageId::uuid(MessageId::UuidBytes{}),
                                       MessageId::uint(5), MessageId::uuid(five)};
  EXPECT_EQ(ids.size(), 4u);
  // The third key repeats the first, so two remain. The second differs just by having a routing
  // id, even though that equals its message id.
  std::unordered_set<FlowKey> flows = {FlowKey{MessageId::uint(1), std::nullopt},
                                       FlowKey{MessageId::uint(1), MessageId::uint(1)},
                                       FlowKey{MessageId::uint(1), std::nullopt}};
  EXPECT_EQ(flows.size(), 2u);
}

TEST(MessageIdTest, DebugText) {
  EXPECT_EQ(MessageId::uint(18446744073709551615ull).debug_string(), "Uint(18446744073709551615)");
  MessageId::UuidBytes b = {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4,
                            0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00};
  EXPECT_EQ(MessageId::uuid(b).debug_string(), "Uuid(550e8400-e29b-41d4-a716-446655440000)");
}

TEST(MessageIdTest, NewUuidsAreRandomVersion4) {
  std::set<MessageId::UuidBytes> seen;
  for (int k = 0; k < 64; ++k) {
    MessageId id = MessageId::new_uuid();
    ASSERT_TRUE(id.is_uuid());
    const MessageId::UuidBytes& b = *id.as_uuid();
    // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 must be 10,
    // the variant that goes with it. The other bits are random, so a repeat among 64 ids is
    // practically impossible.
    EXPECT_EQ(b[6] >> 4, 4);
    EXPECT_EQ(b[8] & 0xC0, 0x80);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(AttributionClassTest, WireWordsAndDebugNames) {
  struct Case {
    AttributionClass cls;
    const char* word;
    const char* debug;
  };
  const Case cases[] = {
      {AttributionClass::Input, "input", "Input"},
      {AttributionClass::Resource, "resource", "Resource"},
      {AttributionClass::Environment, "environment", "Environment"},
      {AttributionClass::Internal, "internal", "Internal"},
      {AttributionClass::User, "user", "User"},
  };
  for (const auto& [cls, word, debug] : cases) {
    EXPECT_EQ(cls.wire_word(), word);
    EXPECT_EQ(cls.debug_name(), debug);
    EXPECT_EQ(AttributionClass::from_wire(word), cls);
  }
  // Matching is exact: no trimming, no case folding and no prefix match. The debug name "Input" is
  // therefore not accepted as a wire word.
  for (const char* other : {"", "Input", " input", "input ", "USER", "inputs"}) {
    EXPECT_FALSE(AttributionClass::from_wire(other).has_value()) << "'" << other << "'";
  }
}

TEST(ErrorTextTest, EachVariantDisplaysItsText) {
  // The I/O row includes the system's own wording for the error code, so that text depends on the
  // platform's library. In the size row the actual length comes first and the limit second, one
  // byte apart.
  const std::pair<CborError, const char*> cases[] = {
      {CborError::io(std::make_error_code(std::errc::broken_pipe)), "I/O error: Broken pipe"},
      {CborError::encode("e"), "CBOR encoding error: e"},
      {CborError::decode("d"), "CBOR decoding error: d"},
      {CborError::frame_too_large(16777217, 16777216),
       "Frame too large: 16777217 bytes (max 16777216)"},
      {CborError::invalid_frame("expected map"), "Invalid frame: expected map"},
      {CborError::unexpected_eof(), "Unexpected end of stream"},
      {CborError::protocol("p"), "Protocol error: p"},
      {CborError::handshake("h"), "Handshake failed: h"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.to_string(), want);
  EXPECT_EQ(RuntimeError::handler("bad selector").to_string(), "Handler error: bad selector");
  EXPECT_EQ(StreamError::protocol("ring overflow").to_string(), "Protocol error: ring overflow");
}

}  // namespace
}  // namespace trevik
