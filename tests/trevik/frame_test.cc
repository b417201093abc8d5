/*
 * Checks what the frame constructors store and what the frame's accessors read back. Constructor
 * tests compare whole meta maps, so a stray or missing key fails just as a wrong value does.
 * Accessor tests mostly assemble frames by hand through with_meta, which lets them hold values the
 * constructors would refuse. Constructors that can refuse their input return a Result, which must
 * unwraps where success is expected and the precondition table inspects for its error text. The
 * last test covers copying and the flow key built from a frame's id and routing id.
 */
#include "trevik/frame.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "trevik/frame_codec.h"
#include "trevik/frame_test_util.h"

namespace trevik {
namespace {

using namespace testing;

// Shared by the tests as an arbitrary id. The flow key test at the end uses 42 again as a routing
// id, so changing the number here means changing it there too.
const MessageId kFrameId = MessageId::uint(42);

// Fields every constructor leaves alone.
void expect_plain_header(const Frame& f, const char* name) {
  // These are EXPECT checks, so one call reports all the fields that differ, and name tells which
  // constructor built the frame.
  EXPECT_EQ(f.version, 6) << name;
  EXPECT_FALSE(f.routing_id.has_value()) << name;
  EXPECT_FALSE(f.len.has_value()) << name;
  EXPECT_FALSE(f.offset.has_value()) << name;
  EXPECT_FALSE(f.start_flag.has_value()) << name;
  EXPECT_FALSE(f.output.has_value()) << name;
}

// The four limits are positional and all different, so two swapped fields would show up: 3670016
// must come back as max_frame, 262144 as max_chunk, 64 as max_reorder_buffer and 32 as
// initial_credit.
TEST(FrameConstructorTest, HelloCarriesLimitsManifestAndPools) {
  Frame f =
      Frame::hello_with_manifest(Limits{3670016, 262144, 64, 32}, Bytes{'{', '}'}, Bytes{'[', ']'});
  expect_plain_header(f, "hello");
  EXPECT_EQ(f.frame_type, FrameType::Hello);
  EXPECT_EQ(f.id, MessageId::uint(0));
  EXPECT_EQ(f.seq, 0u);
  // The manifest and pools travel as CBOR byte strings holding the caller's bytes unchanged.
  // Storing them as text would fail this comparison even with the same characters.
  EXPECT_EQ(*f.meta, (Meta{{"initial_credit", u(32)},
                           {"manifest", CborValue::bytes({'{', '}'})},
                           {"max_chunk", u(262144)},
                           {"max_frame", u(3670016)},
                           {"max_reorder_buffer", u(64)},
                           {"pools", CborValue::bytes({'[', ']'})},
                           {"version", u(6)}}));
  EXPECT_EQ(f.hello_max_frame(), 3670016u);
  EXPECT_EQ(f.hello_max_chunk(), 262144u);
  EXPECT_EQ(f.hello_max_reorder_buffer(), 64u);
  EXPECT_EQ(f.hello_initial_credit(), 32u);
  EXPECT_EQ(f.hello_version(), CborInt::from_u64(6));
}

TEST(FrameConstructorTest, StreamFramesCarryTheirFields) {
  // The cap text is validated, so req returns a Result and needs must; the other constructors in
  // this test return a Frame directly.
  Frame req = must(Frame::req(kFrameId, "cap:op=x;in=media:", Bytes{}, "application/cbor"));
  expect_plain_header(req, "req");
  EXPECT_EQ(req.cap, "cap:op=x;in=media:");  // as written, not canonicalised
  EXPECT_EQ(req.payload, Bytes{});           // present even when empty
  EXPECT_EQ(req.content_type, "application/cbor");
  EXPECT_FALSE(req.meta.has_value());

  Frame start = Frame::stream_start(kFrameId, "s", "media:", std::nullopt);
  EXPECT_EQ(start.frame_type, FrameType::StreamStart);
  EXPECT_EQ(start.stream_id, "s");
  EXPECT_EQ(start.media_urn, "media:");
  // is_sequence has three states. An empty optional does not compare equal to false, so these two
  // checks together show that "not stated" and "stated as false" stay apart.
  EXPECT_FALSE(start.is_sequence.has_value());
  EXPECT_EQ(Frame::stream_start(kFrameId, "s", "media:", false).is_sequence, false);

  // seq and chunk_index are separate numbers, here 9 and 4, and neither is derived from the other.
  // The checksum is stored as passed in: 77 is just a marker value, not computed from the payload.
  Frame chunk = Frame::chunk(kFrameId, "s", 9, Bytes{1}, 4, 77);
  expect_plain_header(chunk, "chunk");
  EXPECT_EQ(chunk.seq, 9u);
  EXPECT_EQ(chunk.payload, Bytes{1});
  EXPECT_EQ(chunk.chunk_index, 4u);
  EXPECT_EQ(chunk.checksum, 77u);
  EXPECT_FALSE(chunk.meta.has_value());

  Frame end = Frame::stream_end(kFrameId, "s", 5);
  EXPECT_EQ(end.chunk_count, 5u);
  EXPECT_FALSE(end.meta.has_value());
}

// A plain end says nothing about success and has no meta at all, while the end_ok forms state it
// with exit_code 0. Message and progress are added beside that code, and a progress that is not
// given leaves its key out instead of storing a null.
TEST(FrameConstructorTest, EndFrames) {
  Frame plain = Frame::end(kFrameId, std::nullopt);
  EXPECT_EQ(plain.eof, true);
  EXPECT_FALSE(plain.payload.has_value());
  EXPECT_FALSE(plain.meta.has_value());

  Frame ok = Frame::end_ok(kFrameId, Bytes{1});
  EXPECT_EQ(ok.payload, Bytes{1});
  EXPECT_EQ(*ok.meta, (Meta{{"exit_code", u(0)}}));

  Frame with = Frame::end_ok_with(kFrameId, std::nullopt, 0.75, "done");
  EXPECT_EQ(with.eof, true);
  EXPECT_EQ(
      *with.meta,
      (Meta{{"exit_code", u(0)}, {"message", t("done")}, {"progress", CborValue::floating(0.75)}}));
  EXPECT_EQ(*Frame::end_ok_with(kFrameId, std::nullopt, std::nullopt, "m").meta,
            (Meta{{"exit_code", u(0)}, {"message", t("m")}}));
}

TEST(FrameConstructorTest, DiagnosticFrames) {
  // The blanks around the code and message survive. The constructor looks past blanks when it
  // decides whether a text is empty, but it stores the text as the caller wrote it.
  Frame err = must(Frame::err(kFrameId, " CODE ", AttributionClass::Input, " msg ", "media:x"));
  EXPECT_EQ(*err.meta, (Meta{{"arg_urn", t("media:x")},
                             {"attribution_class", t("input")},
                             {"code", t(" CODE ")},  // untrimmed
                             {"message", t(" msg ")}}));

  Frame log = must(Frame::log(kFrameId, "warn", AttributionClass::Environment, "m", std::nullopt));
  EXPECT_EQ(
      *log.meta,
      (Meta{{"attribution_class", t("environment")}, {"level", t("warn")}, {"message", t("m")}}));

  // A progress frame is a Log frame whose level is "progress". Unlike log, this constructor
  // accepts an empty message and returns a plain Frame, so there is no refusal to handle.
  Frame progress = Frame::progress(kFrameId, "", 0.1f);
  EXPECT_EQ(progress.frame_type, FrameType::Log);
  EXPECT_EQ(*progress.meta, (Meta{{"level", t("progress")},
                                  {"message", t("")},
                                  {"progress", CborValue::floating(static_cast<double>(0.1f))}}));
  // The float is widened to a double for the meta and narrowed again on reading, which gives back
  // exactly 0.1f. The stored double is the widened 0.1f, not the double 0.1, hence the cast in the
  // expected map above.
  EXPECT_EQ(progress.log_progress(), 0.1f);
}

// Messages often quote text from the network: they go out as well-formed UTF-8 with control
// characters escaped, so that the frame can be encoded and a terminal showing it is not driven.
TEST(FrameConstructorTest, DiagnosticMessagesArePrintable) {
  // A C++ hex escape swallows all the hex digits that follow it, so the space after \xfe and the
  // bracket after \x1b also end those escapes. Keep a non-hex character there when editing.
  const std::string hostile = "bad \xff\xfe body \x1b[2J\nnext";
  const std::string shown = "bad \uFFFD\uFFFD body \\u{1b}[2J\\nnext";
  const Frame frames[] = {
      must(Frame::err(kFrameId, "CODE", AttributionClass::Input, hostile, std::nullopt)),
      must(Frame::log(kFrameId, "warn", AttributionClass::Environment, hostile, std::nullopt)),
      Frame::progress(kFrameId, hostile, 0.5f),
  };
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.frame_type.as_str());
    // This has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(f.meta_value("message"), nullptr);
    EXPECT_EQ(*f.meta_value("message")->as_text(), shown);
    EXPECT_TRUE(encode_frame(f).ok());
  }
}

TEST(FrameConstructorTest, CreditAndCancel) {
  // The last argument picks the direction written to credit_dir: false gives "request" and true
  // gives "response". Without a stream id the field stays absent instead of becoming an empty
  // string.
  Frame request = Frame::credit_frame(kFrameId, std::nullopt, 3, false);
  EXPECT_EQ(request.credit, 3u);
  EXPECT_FALSE(request.stream_id.has_value());
  EXPECT_EQ(*request.meta, (Meta{{"credit_dir", t("request")}}));
  Frame response = Frame::credit_frame(kFrameId, "s", 3, true);
  EXPECT_EQ(response.stream_id, "s");
  EXPECT_EQ(*response.meta, (Meta{{"credit_dir", t("response")}}));

  // The flag lives in its own field, not in meta. With code, message and class all absent there is
  // nothing to put in the map, so meta itself stays absent instead of being an empty map.
  Frame bare =
      Frame::cancel(kFrameId, CancelReason{std::nullopt, std::nullopt, true, std::nullopt});
  EXPECT_FALSE(bare.meta.has_value());
  EXPECT_EQ(bare.cancel_flag, true);
  Frame unflagged = Frame::cancel(kFrameId, CancelReason{});
  EXPECT_EQ(unflagged.cancel_flag, false);  // present even when false

  Frame full =
      Frame::cancel(kFrameId, CancelReason{"ABORTED", "gone", false, AttributionClass::User});
  EXPECT_EQ(
      *full.meta,
      (Meta{{"attribution_class", t("user")}, {"code", t("ABORTED")}, {"message", t("gone")}}));
}

// Several rows break more than one rule at once, which pins the order of the checks. An ERR with
// empty code, message and arg_urn reports the code; one with a blank message and empty arg_urn
// reports the message. For LOG, the "progress" level is refused before the empty message is
// noticed. Reordering the checks in a constructor would change these texts.
TEST(FrameConstructorTest, BrokenPreconditionsGiveTheirTexts) {
  struct Case {
    const char* name;
    common::Result<Frame, FramePreconditionError> got;
    const char* want;
  };
  const auto in = AttributionClass::Input;
  Case cases[] = {
      {"req: cap text that does not parse", Frame::req(kFrameId, "cap: op=x", Bytes{}, ""),
       "Invalid cap URN: 'cap: op=x'"},
      {"req: not a cap", Frame::req(kFrameId, "media:", Bytes{}, ""), "Invalid cap URN: 'media:'"},
      {"err: empty code", Frame::err(kFrameId, "", in, "", ""), "ERR code must be nonempty"},
      {"err: blank code", Frame::err(kFrameId, " \t\n", in, "m", std::nullopt),
       "ERR code must be nonempty"},
      {"err: unicode blank code",
       Frame::err(kFrameId, "\xc2\xa0\xe3\x80\x80", in, "m", std::nullopt),
       "ERR code must be nonempty"},
      {"err: blank message", Frame::err(kFrameId, "C", in, "  ", ""),
       "ERR message must be nonempty"},
      {"err: empty arg_urn", Frame::err(kFrameId, "C", in, "m", ""),
       "ERR arg_urn must be nonempty when present"},
      {"log: blank level", Frame::log(kFrameId, " ", in, "", ""), "LOG level must be nonempty"},
      {"log: progress level", Frame::log(kFrameId, "progress", in, "", ""),
       "progress logs must use Frame::progress"},
      {"log: blank message", Frame::log(kFrameId, "info", in, "\r\n", ""),
       "LOG message must be nonempty"},
      {"log: empty arg_urn", Frame::log(kFrameId, "info", in, "m", ""),
       "LOG arg_urn must be nonempty when present"},
  };
  for (Case& c : cases) {
    // Stops the test if a row was accepted, since the next line reads the error and there would be
    // none.
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error().text, c.want) << c.name;
  }
  // Only the exact word "progress" is refused, and a one-blank arg_urn passes.
  EXPECT_TRUE(Frame::log(kFrameId, "Progress", in, "m", std::nullopt).ok());
  // The constructor lets this single blank through, yet attribution_arg_urn later reports the same
  // value as empty; the arg_urn accessor table has a row for that.
  EXPECT_TRUE(Frame::err(kFrameId, "C", in, "m", " ").ok());
  EXPECT_TRUE(Frame::err(kFrameId, "C", in, "m\xf0\x9f\x98\x80", std::nullopt).ok());
}

// A frame of kind `type` whose meta is `meta`.
Frame with_meta(FrameType type, Meta meta) {
  // Uses the bare constructor and sets meta directly, so none of the named constructors' checks
  // run and the map may hold wrong types or missing keys.
  Frame f(type, kFrameId);
  f.meta = std::move(meta);
  return f;
}

// A limit is returned just for a positive integer in a HELLO frame; zero, negative, float and text
// values all read as absent, the same as a missing key. The version is stricter about keeping the
// number: 262 is 256 + 6, so cutting it to one byte would give 6 and hide a mismatch.
TEST(FrameAccessorTest, HelloValues) {
  struct Case {
    const char* name;
    Frame frame;
    std::optional<uint64_t> max_chunk;
  };
  Case cases[] = {
      {"one", with_meta(FrameType::Hello, {{"max_chunk", u(1)}}), 1},
      {"largest", with_meta(FrameType::Hello, {{"max_chunk", u(UINT64_MAX)}}), UINT64_MAX},
      {"zero", with_meta(FrameType::Hello, {{"max_chunk", u(0)}}), std::nullopt},
      {"negative", with_meta(FrameType::Hello, {{"max_chunk", i(-1)}}), std::nullopt},
      {"float", with_meta(FrameType::Hello, {{"max_chunk", CborValue::floating(8)}}), std::nullopt},
      {"text", with_meta(FrameType::Hello, {{"max_chunk", t("8")}}), std::nullopt},
      {"missing key", with_meta(FrameType::Hello, {{"max_frame", u(8)}}), std::nullopt},
      {"no meta", Frame(FrameType::Hello, kFrameId), std::nullopt},
      {"not HELLO", with_meta(FrameType::Req, {{"max_chunk", u(8)}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.hello_max_chunk(), c.max_chunk) << c.name;

  // The version is read whole, so a mismatch can show what the peer sent.
  EXPECT_EQ(with_meta(FrameType::Hello, {{"version", u(262)}}).hello_version(),
            CborInt::from_u64(262));
  EXPECT_EQ(with_meta(FrameType::Hello, {{"version", i(-2)}}).hello_version()->to_string(), "-2");
  EXPECT_FALSE(with_meta(FrameType::Hello, {{"version", t("6")}}).hello_version().has_value());
  EXPECT_FALSE(with_meta(FrameType::Req, {{"version", u(6)}}).hello_version().has_value());
}

TEST(FrameAccessorTest, ErrorTextsAndProgress) {
  // Here the accessor reports what the map holds: an empty code comes back as "", although err
  // would refuse to build it, and a message that is not text reads as absent.
  Frame err = with_meta(FrameType::Err, {{"code", t("")}, {"message", u(1)}});
  EXPECT_EQ(err.error_code(), "");
  EXPECT_FALSE(err.error_message().has_value());
  EXPECT_FALSE(with_meta(FrameType::Log, {{"code", t("C")}}).error_code().has_value());

  struct Case {
    const char* name;
    Frame frame;
    std::optional<float> want;
  };
  // Progress needs both a Log frame and the level "progress", so the END and info rows give
  // nothing despite a usable number. Integers are converted to float, and -3 comes back as -3.0f
  // because the accessor does not clamp to a range.
  Case cases[] = {
      {"float",
       with_meta(FrameType::Log,
                 {{"level", t("progress")}, {"progress", CborValue::floating(0.5)}}),
       0.5f},
      {"narrowed",
       with_meta(FrameType::Log,
                 {{"level", t("progress")}, {"progress", CborValue::floating(0.1)}}),
       0.1f},
      {"integer 1", with_meta(FrameType::Log, {{"level", t("progress")}, {"progress", u(1)}}),
       1.0f},
      {"negative integer",
       with_meta(FrameType::Log, {{"level", t("progress")}, {"progress", i(-3)}}), -3.0f},
      {"text value", with_meta(FrameType::Log, {{"level", t("progress")}, {"progress", t("1")}}),
       std::nullopt},
      {"info level", with_meta(FrameType::Log, {{"level", t("info")}, {"progress", u(1)}}),
       std::nullopt},
      {"no value", with_meta(FrameType::Log, {{"level", t("progress")}}), std::nullopt},
      {"END frame", with_meta(FrameType::End, {{"level", t("progress")}, {"progress", u(1)}}),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.log_progress(), c.want) << c.name;
}

TEST(FrameAccessorTest, AttributionClass) {
  struct Case {
    const char* name;
    Frame frame;
    const char* want;  // class wire word, or the error text
  };
  // The frame kind is judged before the meta. A cancel frame is refused even though its meta holds
  // a valid class, and so is a Log frame at level "progress". Among kinds that qualify, absent
  // meta, a missing key and a non-text value share one error, while unknown words are quoted back;
  // matching is case-sensitive, so "Input" is unknown.
  Case cases[] = {
      {"err", with_meta(FrameType::Err, {{"attribution_class", t("resource")}}), "resource"},
      {"log", with_meta(FrameType::Log, {{"level", t("info")}, {"attribution_class", t("user")}}),
       "user"},
      {"cancel", with_meta(FrameType::Cancel, {{"attribution_class", t("user")}}),
       "Cancel frames do not carry attribution"},
      {"stream start", Frame(FrameType::StreamStart, kFrameId),
       "StreamStart frames do not carry attribution"},
      {"progress log",
       with_meta(FrameType::Log, {{"level", t("progress")}, {"attribution_class", t("user")}}),
       "Log frames do not carry attribution"},
      {"no meta", Frame(FrameType::Err, kFrameId), "frame missing required text attribution_class"},
      {"missing", with_meta(FrameType::Err, {{"code", t("C")}}),
       "frame missing required text attribution_class"},
      {"not text", with_meta(FrameType::Err, {{"attribution_class", u(1)}}),
       "frame missing required text attribution_class"},
      {"unknown", with_meta(FrameType::Err, {{"attribution_class", t("Input")}}),
       "unknown attribution_class 'Input'"},
      {"empty", with_meta(FrameType::Err, {{"attribution_class", t("")}}),
       "unknown attribution_class ''"},
  };
  for (const Case& c : cases) {
    auto got = c.frame.attribution_class();
    EXPECT_EQ(got.ok() ? std::string(got->wire_word()) : got.error(), c.want) << c.name;
  }
}

TEST(FrameAccessorTest, AttributionArgUrn) {
  struct Case {
    const char* name;
    Frame frame;
    const char* want;  // "<absent>", the text, or the error text
  };
  // Absence is a normal answer here, unlike for the class, where it is an error. A present value
  // is returned with its blanks, as " media:x " shows, but one made up of a blank counts as empty.
  Case cases[] = {
      {"given", with_meta(FrameType::Err, {{"arg_urn", t(" media:x ")}}), " media:x "},
      {"absent", with_meta(FrameType::Log, {{"level", t("info")}}), "<absent>"},
      {"no meta", Frame(FrameType::Err, kFrameId), "<absent>"},
      {"not text", with_meta(FrameType::Err, {{"arg_urn", CborValue::null()}}),
       "diagnostic arg_urn must be text when present"},
      {"empty", with_meta(FrameType::Err, {{"arg_urn", t("")}}),
       "diagnostic arg_urn must not be empty"},
      {"one blank", must(Frame::err(kFrameId, "C", AttributionClass::Input, "m", " ")),
       "diagnostic arg_urn must not be empty"},
      {"progress log", Frame::progress(kFrameId, "m", 0.5f),
       "Log frames do not carry diagnostic argument attribution"},
      {"credit", Frame::credit_frame(kFrameId, std::nullopt, 1, true),
       "Credit frames do not carry diagnostic argument attribution"},
  };
  for (const Case& c : cases) {
    auto got = c.frame.attribution_arg_urn();
    // Folds the three outcomes into one string so that a row can state its result in a single
    // field: error text, found text, or the "<absent>" marker.
    std::string text = !got.ok() ? got.error() : got->has_value() ? **got : "<absent>";
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(FrameTest, CopiesAreDeepAndFlowKeysCompareBothHalves) {
  Frame a = Frame::end_ok_with(kFrameId, Bytes{1}, 0.5, "m");
  Frame b = a;
  (*b.meta)["message"] = t("changed");
  b.payload->push_back(2);
  EXPECT_EQ(*a.meta->at("message").as_text(), "m");
  EXPECT_EQ(a.payload, Bytes{1});

  // The routing id is deliberately equal to the frame id. The two keys must still differ, because
  // an absent routing id is not the same as one that repeats the id.
  Frame routed = a;
  routed.routing_id = MessageId::uint(42);
  EXPECT_NE(a.flow_key(), routed.flow_key());
  EXPECT_EQ(a.flow_key(), (FlowKey{kFrameId, std::nullopt}));
  EXPECT_EQ(routed.flow_key(), (FlowKey{kFrameId, MessageId::uint(42)}));
}

}  // namespace
}  // namespace trevik
