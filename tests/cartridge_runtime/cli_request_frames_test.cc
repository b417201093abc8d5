/*
 * Encodes small argument arrays as CBOR, hands them to cli_request_frames and checks the frames
 * that come back. Each element taken from the array becomes a StreamStart, one or more Chunks and
 * a StreamEnd under a stream id of its own, and a single End closes the request. frames_for
 * unwraps the result for the tests, while chunk_values checks the per-chunk fields and decodes the
 * values so they can be compared with the input. The last test calls cli_request_frames directly
 * because it needs the error.
 */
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

// A failure is recorded without stopping the test and gives an empty vector, so callers assert the
// frame or value count before they index into the result.
std::vector<Frame> frames_for(const Bytes& payload, const MessageId& id) {
  auto frames = cli_request_frames(payload, id);
  EXPECT_TRUE(frames.ok()) << (frames.ok() ? "" : frames.error().to_string());
  return frames.ok() ? std::move(frames).value() : std::vector<Frame>{};
}

// The decoded CHUNK values of the first stream in `frames`.
std::vector<CborValue> chunk_values(const std::vector<Frame>& frames) {
  std::vector<CborValue> out;
  for (const Frame& f : frames) {
    if (f.frame_type != FrameType::Chunk) continue;
    // Comparing with the first frame's stream id means this helper fits only payloads that yield
    // one stream.
    EXPECT_EQ(f.stream_id, frames[0].stream_id);
    // `out` grows after this check, so its size is the index expected next: 0, then 1, then 2. The
    // indices must have no gap, while seq stays 0 on each chunk.
    EXPECT_EQ(f.chunk_index, out.size());
    EXPECT_EQ(f.seq, 0u);
    // The checksum covers the encoded CBOR bytes, header included, not the decoded string.
    EXPECT_EQ(f.checksum, chunk_checksum(*f.payload));
    out.push_back(testing::decode(*f.payload));
  }
  return out;
}

TEST(CliRequestFrames, LongStringsAreCutIntoWholeStringsOfAtMost262144Bytes) {
  Bytes data(600'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  MessageId id = MessageId::new_uuid();
  auto frames = frames_for(payload_of({element("media:big", CborValue::bytes(data))}), id);
  // One StreamStart, three Chunks, one StreamEnd and the End.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].frame_type, FrameType::StreamStart);
  EXPECT_EQ(frames[0].media_urn, "media:big");
  EXPECT_FALSE(frames[0].is_sequence.has_value());
  std::vector<CborValue> values = chunk_values(frames);
  ASSERT_EQ(values.size(), 3u);
  // 600,000 - 2 * 262,144 leaves 75,712 bytes for the last piece.
  const size_t sizes[] = {262'144, 262'144, 75'712};
  Bytes joined;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes* piece = values[i].as_bytes();
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->size(), sizes[i]);
    joined.insert(joined.end(), piece->begin(), piece->end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(frames[4].frame_type, FrameType::StreamEnd);
  EXPECT_EQ(frames[4].chunk_count, 3u);
  EXPECT_EQ(frames[5].frame_type, FrameType::End);
  EXPECT_FALSE(frames[5].payload.has_value());
  for (const Frame& f : frames) EXPECT_EQ(f.id, id);

  // A text is cut before a character that would straddle the limit: "é" is two bytes, so
  // the first piece stops one byte short.
  std::string text = std::string(262'143, 'a') + "é" + std::string(10, 'b');
  auto text_frames = frames_for(payload_of({element("media:t", CborValue::text(text))}), id);
  std::vector<CborValue> texts = chunk_values(text_frames);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], CborValue::text(std::string(262'143, 'a')));
  EXPECT_EQ(texts[1], CborValue::text("é" + std::string(10, 'b')));

  // A string of exactly the limit, and any other value however large, is one CHUNK.
  std::vector<CborValue> many(100'000, CborValue::bytes(Bytes{1, 2, 3, 4}));
  // The limit counts string contents, not encoded size: this string takes 262,149 bytes with its
  // five-byte CBOR header and still fits one chunk. The array encodes to 500,005 bytes (100,000
  // items of five bytes and a five-byte header) and is not cut either.
  Bytes exact(262'144, 9);
  for (const CborValue& v : {CborValue::bytes(exact), CborValue::array(many)}) {
    auto whole = chunk_values(frames_for(payload_of({element("media:v", v)}), id));
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], v);
  }
}

// Elements lacking a text media_urn or a value, and items that are not maps, are skipped without
// an error and leave no frames behind.
TEST(CliRequestFrames, OneStreamPerTakenElementWithFreshIds) {
  CborValue no_urn = CborValue::map({{CborValue::text("value"), CborValue::bytes({1})}});
  CborValue urn_not_text = CborValue::map({{CborValue::text("media_urn"), CborValue::uint(1)},
                                           {CborValue::text("value"), CborValue::bytes({1})}});
  CborValue no_value = CborValue::map({{CborValue::text("media_urn"), CborValue::text("m:x")}});
  Bytes payload =
      payload_of({element("media:a", CborValue::bytes({})), no_urn, urn_not_text, no_value,
                  CborValue::text("stray"), element("media:b", CborValue::text("t"))});
  MessageId id = MessageId::new_uuid();
  auto frames = frames_for(payload, id);
  // Two of the six elements are taken, at three frames each, plus the End.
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
  // The set drops duplicates, so a size of four proves the ids differ both within one dispatch and
  // between the two.
  std::set<std::string> ids{*frames[0].stream_id, *frames[3].stream_id, *again[0].stream_id,
                            *again[3].stream_id};
  EXPECT_EQ(ids.size(), 4u);
}

TEST(CliRequestFrames, UndecodablePayloadsAreRefused) {
  MessageId id = MessageId::new_uuid();
  auto not_cbor = cli_request_frames(Bytes{0xff}, id);
  ASSERT_FALSE(not_cbor.ok());
  // rfind with position 0 tests for a prefix, which leaves the parser's own detail after it free
  // to change.
  EXPECT_EQ(not_cbor.error().to_string().rfind(
                "Deserialization error: Failed to parse CBOR arguments: ", 0),
            0u);
  // This payload is well-formed CBOR, so it gets past the parser and fails on its top-level type.
  auto not_array = cli_request_frames(encode(CborValue::text("x")), id);
  ASSERT_FALSE(not_array.ok());
  EXPECT_EQ(not_array.error().to_string(),
            "Deserialization error: CBOR arguments must be an array");
  auto empty = cli_request_frames(Bytes{}, id);
  EXPECT_FALSE(empty.ok());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
