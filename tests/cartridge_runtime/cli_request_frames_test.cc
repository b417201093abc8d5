#include "trevik/cartridge_runtime/cli_request_frames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli_test_util.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::element;
using testing::encode;
using testing::payload_of;

std::vector<Frame> frames_for(const Bytes& payload, const MessageId& id) {
  auto frames = cli_request_frames(payload, id);
  EXPECT_TRUE(frames.ok()) << (frames.ok() ? "" : frames.error().to_string());
  return frames.ok() ? std::move(frames).value() : std::vector<Frame>{};
}

TEST(CliRequestFrames, LargeValueIsCutIntoChunksOfAtMost262144Bytes) {
  // A byte string whose encoding (5-byte head) is 600,000 bytes.
  Bytes data(600'000 - 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes encoded = encode(CborValue::bytes(data));
  ASSERT_EQ(encoded.size(), 600'000u);
  MessageId id = MessageId::new_uuid();
  auto frames = frames_for(payload_of({element("media:big", CborValue::bytes(data))}), id);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].frame_type, FrameType::StreamStart);
  EXPECT_EQ(frames[0].media_urn, "media:big");
  EXPECT_FALSE(frames[0].is_sequence.has_value());
  const size_t sizes[] = {262'144, 262'144, 75'712};
  Bytes joined;
  for (size_t i = 0; i < 3; ++i) {
    const Frame& c = frames[1 + i];
    EXPECT_EQ(c.frame_type, FrameType::Chunk);
    EXPECT_EQ(c.stream_id, frames[0].stream_id);
    EXPECT_EQ(c.chunk_index, i);
    EXPECT_EQ(c.seq, 0u);
    ASSERT_EQ(c.payload->size(), sizes[i]);
    EXPECT_EQ(c.checksum, chunk_checksum(*c.payload));
    joined.insert(joined.end(), c.payload->begin(), c.payload->end());
  }
  EXPECT_EQ(joined, encoded);
  EXPECT_EQ(frames[4].frame_type, FrameType::StreamEnd);
  EXPECT_EQ(frames[4].chunk_count, 3u);
  EXPECT_EQ(frames[5].frame_type, FrameType::End);
  EXPECT_FALSE(frames[5].payload.has_value());
  for (const Frame& f : frames) EXPECT_EQ(f.id, id);
}

TEST(CliRequestFrames, OneStreamPerTakenElementWithFreshIds) {
  CborValue no_urn = CborValue::map({{CborValue::text("value"), CborValue::bytes({1})}});
  CborValue urn_not_text = CborValue::map({{CborValue::text("media_urn"), CborValue::uint(1)},
                                           {CborValue::text("value"), CborValue::bytes({1})}});
  CborValue no_value = CborValue::map({{CborValue::text("media_urn"), CborValue::text("m:x")}});
  Bytes payload = payload_of({element("media:a", CborValue::bytes({})), no_urn, urn_not_text,
                              no_value, CborValue::text("stray"),
                              element("media:b", CborValue::text("t"))});
  MessageId id = MessageId::new_uuid();
  auto frames = frames_for(payload, id);
  ASSERT_EQ(frames.size(), 7u);
  // The empty byte string is one CHUNK holding the single byte 0x40.
  EXPECT_EQ(frames[0].media_urn, "media:a");
  EXPECT_EQ(frames[1].payload, Bytes{0x40});
  EXPECT_EQ(frames[2].chunk_count, 1u);
  EXPECT_EQ(frames[3].media_urn, "media:b");
  EXPECT_EQ(frames[4].payload, encode(CborValue::text("t")));
  EXPECT_NE(frames[0].stream_id, frames[3].stream_id);
  EXPECT_EQ(frames[0].stream_id->size(), 36u);

  // A second dispatch of the same payload uses new stream ids.
  auto again = frames_for(payload, MessageId::new_uuid());
  std::set<std::string> ids{*frames[0].stream_id, *frames[3].stream_id, *again[0].stream_id,
                            *again[3].stream_id};
  EXPECT_EQ(ids.size(), 4u);
}

TEST(CliRequestFrames, UndecodablePayloadsAreRefused) {
  MessageId id = MessageId::new_uuid();
  auto not_cbor = cli_request_frames(Bytes{0xff}, id);
  ASSERT_FALSE(not_cbor.ok());
  EXPECT_EQ(not_cbor.error().to_string().rfind(
                "Deserialization error: Failed to parse CBOR arguments: ", 0),
            0u);
  auto not_array = cli_request_frames(encode(CborValue::text("x")), id);
  ASSERT_FALSE(not_array.ok());
  EXPECT_EQ(not_array.error().to_string(),
            "Deserialization error: CBOR arguments must be an array");
  auto empty = cli_request_frames(Bytes{}, id);
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
