/*
 * Pins down the CBOR wire format of Frame in both directions. Frames from the constructors and one
 * with unusual field values are encoded, decoded and compared whole; a few encodings are also
 * compared byte by byte, since a round trip alone would not notice a change made to both sides.
 * Hand-built bodies then go straight to decode_frame() to fix the refusals, their order and texts,
 * and the input that is tolerated. The bodies are put together by appending or removing numbered
 * map entries on a minimal header.
 */
#include "trevik/frame_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "trevik/cbor_limits.h"
#include "trevik/cbor_test_util.h"
#include "trevik/frame_test_util.h"

namespace trevik {
namespace {

using namespace testing;

// Encodes and decodes a frame, reporting the codec's own error text if either step fails, and
// returns the result for comparison with the original.
Frame round_trip(const Frame& f) {
  auto bytes = encode_frame(f);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().to_string());
  auto back = decode_frame(*bytes);
  EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.error().to_string());
  return std::move(back).value();
}

// Shared by the round-trip and the encoding-in-parts tests, so a frame added here is covered by
// both. Ids switch between a UUID and the largest uint to exercise both id forms. Progress values
// come in pairs: 0.5 and 0.25 are exact in binary and can shrink to a short float, while 0.1 is
// not and would change if it were narrowed.
std::vector<std::pair<const char*, Frame>> every_constructor() {
  const MessageId big = MessageId::uint(UINT64_MAX);
  const MessageId uid = uuid_id(3);
  CancelReason full{"ABORTED", "host went away", true, AttributionClass::Environment};
  std::vector<std::pair<const char*, Frame>> frames = {
      {"hello", Frame::hello_with_manifest(Limits{3670016, 262144, 64, 32}, Bytes{'{', '}'},
                                           Bytes{'{', '}'})},
      {"hello at the limits",
       Frame::hello_with_manifest(Limits{UINT64_MAX, 1, UINT64_MAX, 1}, Bytes{}, Bytes{})},
      {"req", must(Frame::req(uid, "cap:in=\"media:void\";op=x;out=media:", Bytes{1, 2, 3},
                              "application/cbor"))},
      {"req, empty payload, max id", must(Frame::req(big, "cap:x", Bytes{}, ""))},
      {"stream_start", Frame::stream_start(uid, "s-1", "media:enc=utf-8;record", std::nullopt)},
      {"stream_start sequence", Frame::stream_start(big, "s-1", "media:", true)},
      {"stream_start not sequence", Frame::stream_start(big, "s-1", "media:", false)},
      {"chunk", Frame::chunk(uid, "s-1", UINT64_MAX, Bytes(1000, 0xab), 7, UINT64_MAX)},
      {"chunk, empty payload", Frame::chunk(big, "", 0, Bytes{}, 0, 0)},
      {"stream_end", Frame::stream_end(uid, "s-1", UINT64_MAX)},
      {"end", Frame::end(uid, std::nullopt)},
      {"end with payload", Frame::end(big, Bytes{9})},
      {"end_ok", Frame::end_ok(uid, std::nullopt)},
      {"end_ok_with everything", Frame::end_ok_with(uid, Bytes{1}, 0.5, "done")},
      {"end_ok_with inexact progress", Frame::end_ok_with(big, std::nullopt, 0.1, std::nullopt)},
      {"err", must(Frame::err(uid, "HANDLER_ERROR", AttributionClass::Internal, "Refine failed: x",
                              std::nullopt))},
      {"err with arg",
       must(Frame::err(big, "INVALID_INPUT", AttributionClass::Input, "bad", "media:model-spec"))},
      {"log", must(Frame::log(uid, "info", AttributionClass::User, "Checking availability",
                              std::nullopt))},
      {"log with arg", must(Frame::log(big, "warn", AttributionClass::Resource, "slow", " "))},
      {"progress", Frame::progress(uid, "downloading", 0.25f)},
      {"progress inexact", Frame::progress(big, "downloading", 0.1f)},
      {"credit response", Frame::credit_frame(uid, "s-1", UINT64_MAX, true)},
      {"credit request, no stream", Frame::credit_frame(big, std::nullopt, 1, false)},
      {"cancel, empty reason", Frame::cancel(uid, CancelReason{})},
      {"cancel, full reason", Frame::cancel(big, full)},
  };
  return frames;
}

TEST(FrameCodecTest, EveryConstructorRoundTrips) {
  for (const auto& [name, frame] : every_constructor()) {
    EXPECT_EQ(round_trip(frame), frame) << name;
  }
}

TEST(FrameCodecTest, EveryFieldAndExoticMetaRoundTrip) {
  Frame f(FrameType::StreamStart, uuid_id(40));
  // The largest version that fits a byte; the decoder refuses anything above it.
  f.version = 255;
  f.seq = UINT64_MAX;
  f.content_type = "text/plain; charset=\xc3\xbc";
  // Built as a raw map because its keys are integers. Meta itself is keyed by text, but maps
  // nested inside its values are not bound to that.
  CborValue::Map int_keyed;
  int_keyed.emplace_back(i(-1), CborValue::floating(-0.0));
  int_keyed.emplace_back(u(7), CborValue::undefined());
  // The values are ones a careless codec would alter: a negative integer far below the int64_t
  // range, a tag number of UINT64_MAX, and a NaN. The comparison below also needs frame equality
  // to treat NaN as equal to itself, which plain double comparison does not.
  f.meta = Meta{
      {"", CborValue::null()},
      {"array", CborValue::array({u(1), CborValue::bytes({0}), CborValue::floating(1e300)})},
      {"big negative", CborValue::integer(CborInt::negative_raw(UINT64_MAX))},
      {"int keyed", CborValue::map(int_keyed)},
      {"nan", CborValue::floating(std::numeric_limits<double>::quiet_NaN())},
      {"tag", CborValue::tagged(UINT64_MAX, t("x"))},
  };
  f.payload = Bytes{0, 255};
  f.len = 1;
  // Zero and false are set on purpose here and further down. Optional fields must come back as
  // present with that value, not as absent.
  f.offset = 0;
  f.eof = false;
  f.cap = "cap:";
  f.stream_id = "s";
  f.media_urn = "media:";
  f.routing_id = uuid_id(90);
  f.chunk_index = 0;
  f.chunk_count = 3;
  f.checksum = 0xcbf29ce484222325ull;
  f.is_sequence = true;
  f.cancel_flag = false;
  f.credit = 0;
  f.start_flag = true;
  f.output = "result";
  EXPECT_EQ(round_trip(f), f);

  // The frame above used UUIDs for both ids, so this one covers the uint form of id and
  // routing_id.
  Frame routed = Frame::end(MessageId::uint(4), std::nullopt);
  routed.routing_id = MessageId::uint(UINT64_MAX);
  EXPECT_EQ(round_trip(routed), routed);
}

TEST(FrameCodecTest, WritesTheShortestFormsByteExact) {
  // {0: 6, 1: 13, 2: 1, 3: 0, 5: {"credit_dir": "response"}, 11: "s", 19: 5}
  auto credit = encode_frame(Frame::credit_frame(MessageId::uint(1), "s", 5, true));
  ASSERT_TRUE(credit.ok());
  EXPECT_EQ(to_hex(*credit),
            "a7"
            "0006"
            "010d"
            "0201"
            "0300"
            "05a1"
            "6a6372656469745f646972"
            "68726573706f6e7365"
            "0b6173"
            "1305");

  // A progress of 0.5 goes out as a half float; seq, chunk_index and checksum as
  // the narrowest integers; the UUID as a 16-byte string.
  auto progress = encode_frame(Frame::progress(MessageId::uint(24), "m", 0.5f));
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(to_hex(*progress),
            "a5"
            "0006"
            "0105"
            "021818"
            "0300"
            "05a3"
            "656c6576656c"
            "6870726f6772657373"
            "676d657373616765"
            "616d"
            "6870726f6772657373"
            "f93800");

  // 256 and 65536 are the smallest values that need two and four bytes after the head, so an
  // encoder that picked the width one step too narrow or too wide would show here.
  auto chunk = encode_frame(Frame::chunk(uuid_id(0), "", 256, Bytes{7}, 65536, UINT64_MAX));
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(to_hex(*chunk),
            "a8"
            "0006"
            "0103"
            "0250"
            "00112233445566778899aabbccddeeff"
            "03190100"
            "064107"
            "0b60"
            "0e1a00010000"
            "101bffffffffffffffff");
}

// The parts of a body, joined, are the body; the payload part is the frame's
// own payload, not a copy.
TEST(FrameCodecTest, EncodingInPartsJoinsToTheWholeBody) {
  for (const auto& [name, frame] : every_constructor()) {
    SCOPED_TRACE(name);
    auto whole = encode_frame(frame);
    auto parts = encode_frame_parts(frame);
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(parts.ok()) << parts.error();
    // Head, payload, tail is the order on the wire. The payload part holds bare content, so the
    // head has to end with the payload's own CBOR key and length.
    Bytes joined = parts->head;
    joined.insert(joined.end(), parts->payload.begin(), parts->payload.end());
    joined.insert(joined.end(), parts->tail.begin(), parts->tail.end());
    EXPECT_EQ(joined, *whole);
    EXPECT_EQ(parts->size(), whole->size());
    if (frame.payload && !frame.payload->empty()) {
      // Comparing addresses proves that nothing was copied. It also means the parts point into the
      // frame, which must outlive them.
      EXPECT_EQ(parts->payload.data(), frame.payload->data());
      EXPECT_EQ(parts->payload.size(), frame.payload->size());
    } else {
      // An absent and an empty payload look the same in this part. The difference lies in the
      // other parts, as the joined bytes above show.
      EXPECT_TRUE(parts->payload.empty());
    }
  }
}

TEST(FrameCodecTest, EncodingRefusesTextThatIsNotUtf8) {
  // The "s" is byte 0 and valid, so the error must point at byte 1.
  Frame f = Frame::stream_start(MessageId::uint(1), "s\xff", "media:", std::nullopt);
  auto r = encode_frame(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "CBOR encoding error: text string is not valid UTF-8 (byte 1 of the text)");

  Frame m = Frame::end(MessageId::uint(1), std::nullopt);
  // Meta keys are checked like field texts; the byte 0xc0 does not occur in valid UTF-8.
  m.meta = Meta{{"k\xc0", CborValue::null()}};
  EXPECT_TRUE(encode_frame(m).error().is<CborError::Encode>());

  // In parts, a bad text before the payload and one after it fail alike.
  Frame before = Frame::chunk(MessageId::uint(1), "s", 0, Bytes(10, 1), 0, 0);
  // content_type has key 4 and is written before the payload at key 6, while stream_id has key 11
  // and follows it. The two frames therefore fail in the head and in the tail.
  before.content_type = "\xff";
  Frame after = Frame::chunk(MessageId::uint(1), "s\xff", 0, Bytes(10, 1), 0, 0);
  for (const Frame& bad : {before, after}) {
    auto parts = encode_frame_parts(bad);
    ASSERT_FALSE(parts.ok());
    EXPECT_EQ(parts.error().to_string(), encode_frame(bad).error().to_string());
  }
}

TEST(FrameCodecTest, MetaNestingCountsFromTheFrameMap) {
  // The frame map and the meta map take two levels.
  auto meta_with_depth = [](size_t levels) {
    CborValue v = u(0);
    // Each pass wraps the value so far in a one-element array, so the number of passes is the
    // nesting depth below the meta map.
    for (size_t k = 0; k < levels; ++k) v = CborValue::array({std::move(v)});
    Frame f = Frame::end(MessageId::uint(1), std::nullopt);
    f.meta = Meta{{"deep", std::move(v)}};
    return f;
  };
  // 254 arrays plus the two maps make 256 levels, which is the limit and still allowed; the
  // integer at the centre adds no level. One more array makes 257 and is refused.
  Frame fits = meta_with_depth(kCborMaxDepth - 2);
  EXPECT_EQ(round_trip(fits), fits);
  auto too_deep = encode_frame(meta_with_depth(kCborMaxDepth - 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().to_string(), "CBOR encoding error: nesting deeper than 256 levels");
}

struct Refusal {
  const char* name;
  Bytes body;
  const char* want;  // full display text
};

// Builds a valid body first and then spoils its last byte. This relies on meta being the last
// entry, so that the byte belongs to the text "ab". The error names byte 13, where that text item
// starts, and not byte 15, where the bad byte sits.
Bytes bad_utf8_in_meta() {
  Bytes b = body(with(header(4), u(5), text_map({{"k", t("ab")}})));
  b.back() = 0xff;  // "a\xff"
  return b;
}

// Rows follow the order in which the decoder checks; each row breaks one rule
// (and sometimes a later one too, to show the earlier one decides).
std::vector<Refusal> refusals() {
  // Carries stream id (11), chunk_index (14) and checksum (16), so that the rows below can take
  // away or spoil one field and leave the others in place.
  const Entries chunk = with(with(with(header(3), u(11), t("s")), u(14), u(0)), u(16), u(0));
  // Some numbers are chosen to catch narrowing to a byte before the range check: 262 would turn
  // into version 6 and 259 into kind 3, a CHUNK, which is why 259 also appears with chunk fields.
  // In the "too deep" row each byte opens a one-element array, so bytes 0 to 255 use up the 256
  // levels and byte 256 is refused. Where a row breaks two rules, as with a null id and a missing
  // seq or a bad routing_id and output, the text names the one checked first.
  return {
      {"not CBOR", {}, "CBOR decoding error: unexpected end of input at byte 0"},
      {"truncated map", Bytes{0xa2, 0x00},
       "CBOR decoding error: unexpected end of input at byte 2"},
      {"too deep", Bytes(300, 0x81),
       "CBOR decoding error: nesting deeper than 256 levels at byte 256"},
      {"bad UTF-8 in meta", bad_utf8_in_meta(),
       "CBOR decoding error: text string is not valid UTF-8 at byte 13"},
      {"array", Bytes{0x82, 0x00, 0x01}, "Invalid frame: expected map"},
      {"text", Bytes{0x61, 0x61}, "Invalid frame: expected map"},
      {"no version, bad kind", body(with(without(header(2), 0), u(1), u(2))),
       "Invalid frame: missing version"},
      {"version as text", body(with(without(header(4), 0), u(0), t("6"))),
       "Invalid frame: missing version"},
      {"version 262", body(with(without(header(4), 0), u(0), u(262))),
       "Invalid frame: invalid version: 262"},
      {"version -1", body(with(without(header(4), 0), u(0), i(-1))),
       "Invalid frame: invalid version: -1"},
      {"no frame_type", body(without(header(4), 1)), "Invalid frame: missing frame_type"},
      {"frame_type as float", body(with(without(header(4), 1), u(1), CborValue::floating(4))),
       "Invalid frame: missing frame_type"},
      {"frame_type 2", body(header(2)), "Invalid frame: invalid frame_type: 2"},
      {"frame_type 16", body(header(16)), "Invalid frame: invalid frame_type: 16"},
      {"frame_type 259", body(header(259)), "Invalid frame: invalid frame_type: 259"},
      {"frame_type 259 with chunk fields",
       body(with(with(with(header(259), u(11), t("s")), u(14), u(0)), u(16), u(0))),
       "Invalid frame: invalid frame_type: 259"},
      {"frame_type -1", body(with(without(header(4), 1), u(1), i(-1))),
       "Invalid frame: invalid frame_type: -1"},
      {"no id", body(without(header(4), 2)), "Invalid frame: missing id"},
      {"negative id", body(with(without(header(4), 2), u(2), i(-5))),
       "Invalid frame: id: negative integer -5"},
      {"15-byte id", body(with(without(header(4), 2), u(2), CborValue::bytes(Bytes(15, 1)))),
       "Invalid frame: id: byte string must be exactly 16 bytes for a UUID, got 15"},
      {"text id", body(with(without(header(4), 2), u(2), t("x"))),
       "Invalid frame: id: must be a 16-byte UUID or a uint, got Text(\"x\")"},
      {"null id, negative seq",
       body(with(without(without(header(4), 2), 3), u(2), CborValue::null())),
       "Invalid frame: id: must be a 16-byte UUID or a uint, got Null"},
      {"negative seq", body(with(without(header(4), 3), u(3), i(-1))),
       "Invalid frame: seq: negative integer -1"},
      {"negative len", body(with(header(4), u(7), i(-3))),
       "Invalid frame: len: negative integer -3"},
      {"negative offset", body(with(header(4), u(8), i(-1))),
       "Invalid frame: offset: negative integer -1"},
      {"negative chunk_index", body(with(without(chunk, 14), u(14), i(-1))),
       "Invalid frame: chunk_index: negative integer -1"},
      {"negative chunk_count", body(with(with(header(9), u(11), t("s")), u(15), i(-1))),
       "Invalid frame: chunk_count: negative integer -1"},
      {"negative checksum", body(with(without(chunk, 16), u(16), i(-9))),
       "Invalid frame: checksum: negative integer -9"},
      {"negative credit", body(with(header(13), u(19), i(-2))),
       "Invalid frame: credit: negative integer -2"},
      {"negative routing_id", body(with(header(4), u(13), i(-1))),
       "Invalid frame: routing_id: negative integer -1"},
      {"3-byte routing_id", body(with(header(4), u(13), CborValue::bytes({1, 2, 3}))),
       "Invalid frame: routing_id: byte string must be exactly 16 bytes, got 3"},
      {"array routing_id", body(with(header(4), u(13), CborValue::array({}))),
       "Invalid frame: routing_id: must be a 16-byte UUID or a uint, got Array([])"},
      {"routing_id before output", body(with(with(header(8), u(13), t("r")), u(21), u(7))),
       "Invalid frame: routing_id: must be a 16-byte UUID or a uint, got Text(\"r\")"},
      {"integer output", body(with(header(8), u(21), u(7))),
       "Invalid frame: output (key 21) must be a text string, got Integer(7)"},
      {"output on CHUNK without chunk fields", body(with(header(3), u(21), t("o"))),
       "Invalid frame: chunk frame carries output (key 21), which only STREAM_START may"},
      {"output on END", body(with(header(4), u(21), t("o"))),
       "Invalid frame: end frame carries output (key 21), which only STREAM_START may"},
      {"CHUNK without index or checksum", body(with(header(3), u(11), t("s"))),
       "Invalid frame: CHUNK frame missing required field: chunk_index"},
      {"CHUNK with text chunk_index", body(with(without(chunk, 14), u(14), t("0"))),
       "Invalid frame: CHUNK frame missing required field: chunk_index"},
      {"CHUNK without checksum", body(without(chunk, 16)),
       "Invalid frame: CHUNK frame missing required field: checksum"},
      {"CREDIT without credit", body(header(13)),
       "Invalid frame: CREDIT frame missing required field: credit"},
      {"POLICY without meta", body(header(15)),
       "Invalid frame: POLICY frame missing required meta.network"},
      {"POLICY without network", body(with(header(15), u(5), text_map({{"other", t("full")}}))),
       "Invalid frame: POLICY frame missing required meta.network"},
      {"POLICY network 2", body(with(header(15), u(5), text_map({{"network", u(2)}}))),
       "Invalid frame: POLICY frame's meta.network is not text: Integer(2)"},
      {"POLICY network Full", body(with(header(15), u(5), text_map({{"network", t("Full")}}))),
       "Invalid frame: POLICY frame's meta.network names no network policy: 'Full'"},
      {"POLICY network empty", body(with(header(15), u(5), text_map({{"network", t("")}}))),
       "Invalid frame: POLICY frame's meta.network names no network policy: ''"},
  };
}

TEST(FrameCodecTest, DecoderRefusesInCheckOrder) {
  for (const Refusal& r : refusals()) {
    auto got = decode_frame(r.body);
    // A body that decodes has no error to read, so the row is reported and skipped, and the
    // remaining rows still run.
    if (got.ok()) {
      ADD_FAILURE() << r.name << ": decoded";
      continue;
    }
    EXPECT_EQ(got.error().to_string(), r.want) << r.name;
  }
}

TEST(FrameCodecTest, DecoderErrorKinds) {
  EXPECT_TRUE(decode_frame(Bytes{}).error().is<CborError::Decode>());
  // 0x80 is an empty array, which is well-formed CBOR. It therefore passes the CBOR stage and
  // fails as a frame, unlike the empty input above.
  auto invalid = decode_frame(Bytes{0x80});
  ASSERT_TRUE(invalid.error().is<CborError::InvalidFrame>());
  EXPECT_EQ(invalid.error().get<CborError::InvalidFrame>()->text, "expected map");
}

// For bodies that should decode. On failure it records the error and hands back a placeholder
// Hello frame, so the caller's later checks run without touching the value of a failed result.
Frame decoded(const Bytes& b) {
  auto r = decode_frame(b);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : Frame(FrameType::Hello, MessageId::uint(0));
}

TEST(FrameCodecTest, DecoderLeniencies) {
  // Extra bytes after the map are not looked at.
  Bytes trailing = body(header(4));
  // 0xff is a stray break and 0x1c a reserved head byte. Neither starts a valid item, so decoding
  // would fail if the decoder read on past the map.
  trailing.insert(trailing.end(), {0xff, 0x00, 0x1c});
  EXPECT_EQ(decoded(trailing), Frame(FrameType::End, MessageId::uint(1)));

  // A repeated key: the last entry wins.
  EXPECT_EQ(decoded(body(with(header(4), u(2), u(9)))).id, MessageId::uint(9));

  // Keys that are negative, text, or above 21 are ignored.
  Frame ignored =
      decoded(body(with(with(with(header(4), i(-1), u(1)), t("x"), u(2)), u(22), u(3))));
  // Key 22 is the first one past the highest field key, 21, so this also marks the upper edge of
  // the known range.
  EXPECT_EQ(ignored, Frame(FrameType::End, MessageId::uint(1)));

  // Wrongly typed optional fields read as absent.
  Frame loose = decoded(body(
      with(with(with(with(with(without(header(4), 3), u(3), CborValue::floating(1.5)), u(9), u(1)),
                     u(4), u(5)),
                u(6), t("p")),
           u(5), u(1))));
  // seq is not optional and falls back to 0. The leniency is about the wrong type only: a negative
  // integer in seq is refused, as the refusal table shows, and so is an output that is not text.
  EXPECT_EQ(loose.seq, 0u);
  EXPECT_FALSE(loose.eof.has_value());
  EXPECT_FALSE(loose.content_type.has_value());
  EXPECT_FALSE(loose.payload.has_value());
  EXPECT_FALSE(loose.meta.has_value());

  // Meta keeps its text-keyed entries only; a repeated meta key keeps the last.
  CborValue::Map meta;
  // Entries are added one by one to a raw map because the repeated key and the integer key both
  // have to reach the encoded body.
  meta.emplace_back(u(1), t("dropped"));
  meta.emplace_back(t("k"), t("first"));
  meta.emplace_back(t("k"), t("second"));
  Frame m = decoded(body(with(header(4), u(5), CborValue::map(meta))));
  ASSERT_TRUE(m.meta.has_value());
  EXPECT_EQ(*m.meta, (Meta{{"k", t("second")}}));

  // Non-shortest integers are read at their value.
  Bytes wide = {0xa4, 0x00, 0x18, 0x06, 0x01, 0x19, 0x00, 0x04, 0x02, 0x1b,
                0,    0,    0,    0,    0,    0,    0,    1,    0x03, 0x00};
  // The values 6, 4 and 1 are spelled with one, two and eight bytes after the head, though each
  // would fit in the head itself.
  EXPECT_EQ(decoded(wide), Frame(FrameType::End, MessageId::uint(1)));

  // Any version that fits a byte is carried.
  EXPECT_EQ(decoded(body(with(without(header(4), 0), u(0), u(255)))).version, 255);

  // STREAM_START may carry output; POLICY naming a policy decodes.
  EXPECT_EQ(decoded(body(with(header(8), u(21), t("o")))).output, "o");
  Frame policy = decoded(body(with(header(15), u(5), text_map({{"network", t("full")}}))));
  // Policy names are matched by exact case: "full" is accepted here, while "Full" is among the
  // refusals.
  EXPECT_EQ(policy.host_policy()->value(), NetworkPolicy::Full);
}

}  // namespace
}  // namespace trevik
