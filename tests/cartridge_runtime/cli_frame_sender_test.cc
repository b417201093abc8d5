/*
 * Checks how output frames turn into text on the command line, first for the emitter that prints
 * single CBOR values and log lines, then for the sender that takes frames and uses such an
 * emitter. Data runs from an OutputStream or a hand-made frame into send, which checks and decodes
 * it, and from there through the emitter to two captured streams. Those streams keep all text
 * written during a test, so expectations grow from step to step. Many cases build a valid frame
 * and then damage one part of it, to show which check answers.
 */
#include "trevik/cartridge_runtime/cli_frame_sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captured_stream.h"
#include "cli_test_util.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cartridge_runtime/cli_stream_emitter.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::bytes_of;
using testing::CapturedStream;
using testing::encode;

CborValue text(std::string t) { return CborValue::text(std::move(t)); }
CborValue bytes(std::string_view t) { return CborValue::bytes(bytes_of(t)); }
// Builds {"value": v}, the map shape from which the emitter prints the value alone.
CborValue map_value(CborValue v) { return CborValue::map({{text("value"), std::move(v)}}); }

class CliStreamEmitterTest : public ::testing::Test {
 protected:
  // Both streams are declared ahead of the emitter because its initializer uses their files, and
  // members are initialized in order of declaration.
  CapturedStream out_;
  CapturedStream err_;
  CliStreamEmitter emitter_{false, out_.file(), err_.file()};
};

TEST_F(CliStreamEmitterTest, PrintableValuesAreWrittenRawAndBackToBack) {
  struct Case {
    const char* what;
    CborValue value;
    std::string printed;
  };
  std::vector<Case> cases;
  // The explicit length 4 is needed: built from the literal alone, the string would end at the NUL
  // and hold just "a". The case shows that NUL and a byte that is not UTF-8 are written unaltered.
  cases.push_back({"bytes", bytes(std::string("a\0b\xff", 4)), std::string("a\0b\xff", 4)});
  cases.push_back({"text", text("héllo"), "héllo"});
  cases.push_back({"empty text", text(""), ""});
  cases.push_back(
      {"map: first value entry",
       CborValue::map(
           {{text("k"), text("x")}, {text("value"), bytes("v1")}, {text("value"), bytes("v2")}}),
       "v1"});
  cases.push_back({"array of bytes, texts and maps",
                   CborValue::array({bytes("a"), text("b"), map_value(text("c"))}), "abc"});
  // The expected text so far. Comparing it after each value shows that nothing is put between
  // values, and that the empty text adds nothing.
  std::string all;
  for (const Case& c : cases) {
    ASSERT_TRUE(emitter_.emit_cbor(c.value).ok()) << c.what;
    all += c.printed;
    EXPECT_EQ(out_.text(), all) << c.what;
  }
  EXPECT_EQ(err_.text(), "");
}

TEST_F(CliStreamEmitterTest, UnprintableValuesFailWithTheirTexts) {
  struct Case {
    CborValue value;
    const char* error;
    // What reaches standard output before the error. Array elements are written one at a time, so
    // [ok, 1, never] prints "ok", fails at the integer and never gets to the third element.
    const char* printed_before;
  };
  const Case cases[] = {
      {CborValue::uint(5), "Handler emitted unsupported CBOR type", ""},
      {CborValue::floating(1.5), "Handler emitted unsupported CBOR type", ""},
      {CborValue::boolean(true), "Handler emitted unsupported CBOR type", ""},
      {CborValue::null(), "Handler emitted unsupported CBOR type", ""},
      {CborValue::tagged(24, bytes("x")), "Handler emitted unsupported CBOR type", ""},
      {CborValue::map({{text("k"), text("v")}}), "Map has no 'value' field", ""},
      {map_value(CborValue::uint(1)), "Map 'value' field is not bytes/text", ""},
      {CborValue::array({bytes("ok"), CborValue::uint(1), bytes("never")}),
       "Array contains unsupported element type", "ok"},
      {CborValue::array({text("a"), CborValue::map({})}), "Map in array has no 'value' field", "a"},
      {CborValue::array({text("b"), map_value(CborValue::null())}),
       "Map 'value' field is not bytes/text", "b"},
  };
  std::string all;
  for (const Case& c : cases) {
    auto result = emitter_.emit_cbor(c.value);
    ASSERT_FALSE(result.ok()) << c.error;
    EXPECT_EQ(result.error().to_string(), std::string("Handler error: ") + c.error);
    all += c.printed_before;
    EXPECT_EQ(out_.text(), all) << c.error;
  }
}

// The flag concerns values only. Log lines end in a newline here and also in the sender tests
// below, where the flag is off.
TEST(CliStreamEmitter, NewlineFlagEndsEachValueAndLogLinesHaveLevelInBrackets) {
  CapturedStream out, err;
  CliStreamEmitter emitter(true, out.file(), err.file());
  ASSERT_TRUE(emitter.emit_cbor(text("a")).ok());
  ASSERT_TRUE(emitter.emit_cbor(bytes("b")).ok());
  emitter.emit_log("warn", "x");
  emitter.emit_log("progress", "half way");
  EXPECT_EQ(out.text(), "a\nb\n");
  EXPECT_EQ(err.text(), "[warn] x\n[progress] half way\n");
}

class CliFrameSenderTest : public ::testing::Test {
 protected:
  // Makes a valid chunk: one encoded value with a matching checksum. The stream id decides whether
  // the sender treats it as main output or, after a side output's start with the same id, drops
  // it.
  Frame chunk_of(const CborValue& value, std::string stream_id = "main") {
    Bytes payload = encode(value);
    // Has to be computed before the payload is moved into the frame on the next line.
    uint64_t sum = chunk_checksum(payload);
    return Frame::chunk(id_, std::move(stream_id), 0, std::move(payload), 0, sum);
  }
  Frame log_frame(std::string level, std::string message) {
    auto f = Frame::log(id_, std::move(level), AttributionClass::Internal, std::move(message),
                        std::nullopt);
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  }
  // Folds success and failure into one string, so that a test can state either in a single
  // comparison.
  std::string send_error(const Frame& frame) {
    auto r = sender_->send(frame);
    return r.ok() ? "<ok>" : r.error().to_string();
  }

  CapturedStream out_;
  CapturedStream err_;
  std::shared_ptr<CliFrameSender> sender_ =
      std::make_shared<CliFrameSender>(CliStreamEmitter(false, out_.file(), err_.file()));
  MessageId id_ = MessageId::new_uuid();
};

TEST_F(CliFrameSenderTest, MainOutputThroughAnOutputStreamPrintsValuesByteForByte) {
  // The stream makes its own frames here, with their checksums and ids, and the sender has to
  // accept them as they come.
  OutputStream stream(sender_, "s1", "media:", id_, std::nullopt, 4);
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  ASSERT_TRUE(stream.emit_cbor(text("a")).ok());
  ASSERT_TRUE(stream.emit_cbor(text("b")).ok());
  // These 25 characters must come out whole: however many chunks the stream makes of them, the
  // sender joins the pieces without a separator.
  ASSERT_TRUE(stream.emit_cbor(text("long text cut into pieces")).ok());
  ASSERT_TRUE(stream.write(bytes_of("raw")).ok());
  // The emitter refuses a map without a "value" entry when given one directly. Sent through the
  // stream, the same kind of map prints its key and then its value, "k1v1", so what arrives at the
  // sender is not the map itself.
  ASSERT_TRUE(stream.emit_cbor(CborValue::map({{text("k1"), text("v1")}})).ok());
  stream.log("warn", AttributionClass::Input, "x");
  stream.progress(0.5f, "half");
  ASSERT_TRUE(stream.close().ok());
  EXPECT_EQ(out_.text(), "ablong text cut into piecesrawk1v1");
  EXPECT_EQ(err_.text(), "[warn] x\n[progress] half\n");
}

TEST_F(CliFrameSenderTest, SideOutputIsAnnouncedOnceAndItsChunksDroppedUnchecked) {
  Frame start = Frame::stream_start(id_, "side", "media:json", std::nullopt);
  // This field marks the stream as a side output and is the name shown in the announcement. The
  // start of the main output further down leaves it unset.
  start.output = "media:json";
  ASSERT_EQ(send_error(start), "<ok>");
  // The checksum, made one too high on the next line, would be refused on the main output. Chunks
  // of a side stream are dropped before that check.
  Frame bad = chunk_of(text("hidden"), "side");
  *bad.checksum += 1;
  EXPECT_EQ(send_error(bad), "<ok>");
  // These bytes don't decode as CBOR either, and the frame is still accepted, so dropping comes
  // before decoding too.
  bad.payload = Bytes{0xff, 0xff};
  EXPECT_EQ(send_error(bad), "<ok>");
  EXPECT_EQ(send_error(Frame::stream_end(id_, "side", 2)), "<ok>");
  // The main output's start announces nothing.
  EXPECT_EQ(send_error(Frame::stream_start(id_, "main", "media:", std::nullopt)), "<ok>");
  // Main output still prints after the side stream has come and gone.
  EXPECT_EQ(send_error(chunk_of(text("shown"))), "<ok>");
  EXPECT_EQ(out_.text(), "shown");
  EXPECT_EQ(err_.text(),
            "[info] output 'media:json' was produced and is not printed: standard output carries "
            "the main output\n");
}

TEST_F(CliFrameSenderTest, ChunkChecksAndDecoding) {
  Frame no_sum = chunk_of(text("x"));
  no_sum.checksum.reset();
  Frame wrong = chunk_of(text("x"));
  // Kept before the field is overwritten, since the message names the computed checksum as
  // expected and the one in the frame as got.
  uint64_t right = *wrong.checksum;
  *wrong.checksum = 7;
  Frame not_cbor = chunk_of(text("x"));
  not_cbor.payload = Bytes{0xff};
  // Recomputed for the new payload. With the old checksum the frame would fail as corrupted and
  // never reach the decoder.
  not_cbor.checksum = chunk_checksum(*not_cbor.payload);
  Frame trailing = chunk_of(text("x"));
  // 0x01 is a complete CBOR integer after the text, so this shows that a chunk must hold exactly
  // one item.
  trailing.payload->push_back(0x01);
  trailing.checksum = chunk_checksum(*trailing.payload);
  Frame empty = chunk_of(text("x"));
  // With neither payload nor checksum the chunk is accepted and prints nothing. A missing checksum
  // is an error only when there is a payload to check, as in no_sum.
  empty.payload.reset();
  empty.checksum.reset();
  Frame unprintable = chunk_of(CborValue::uint(3));

  EXPECT_EQ(send_error(no_sum), "Protocol error: CHUNK frame missing checksum field");
  // "x" encodes as 0x61 0x78, which gives the 2 bytes in the message.
  EXPECT_EQ(send_error(wrong), "Corrupted data: CHUNK checksum mismatch: expected " +
                                   std::to_string(right) + ", got 7 (payload 2 bytes)");
  EXPECT_EQ(send_error(not_cbor).rfind("Handler error: Failed to decode CBOR payload: ", 0), 0u)
      << send_error(not_cbor);
  EXPECT_EQ(send_error(trailing).rfind("Handler error: Failed to decode CBOR payload: ", 0), 0u);
  EXPECT_EQ(send_error(empty), "<ok>");
  EXPECT_EQ(send_error(unprintable), "Handler error: Handler emitted unsupported CBOR type");
  EXPECT_EQ(out_.text(), "");
}

TEST_F(CliFrameSenderTest, LogFramesAreCheckedBeforeTheyArePrinted) {
  Frame no_level = log_frame("info", "m");
  // The frame is built valid and then loses one entry of its meta map, so each refusal below can
  // only come from that entry.
  no_level.meta->erase("level");
  Frame no_message = log_frame("info", "m");
  (*no_message.meta)["message"] = CborValue::uint(1);
  Frame no_class = log_frame("info", "m");
  no_class.meta->erase("attribution_class");
  // Unlike a log frame, a progress frame needs no attribution class. It prints with "progress" as
  // its level, and the fraction 0.25 is not shown.
  Frame progress_without_class = Frame::progress(id_, "loading", 0.25f);

  EXPECT_EQ(send_error(no_level), "Protocol error: LOG frame missing required text level");
  EXPECT_EQ(send_error(no_message), "Protocol error: LOG frame missing required text message");
  std::string refused = send_error(no_class);
  EXPECT_EQ(refused.rfind("Protocol error: ", 0), 0u) << refused;
  // None of the three refused frames left a partial line behind.
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(send_error(progress_without_class), "<ok>");
  EXPECT_EQ(send_error(log_frame("warn", "x")), "<ok>");
  EXPECT_EQ(err_.text(), "[progress] loading\n[warn] x\n");
}

TEST_F(CliFrameSenderTest, ErrBecomesClassifiedAndOtherTypesAreRefused) {
  auto err = Frame::err(id_, "BAD_INPUT", AttributionClass::Input, "no good", "media:x");
  ASSERT_TRUE(err.ok());
  // An ERR frame prints nothing by itself: send hands it back as the error result, so the op's
  // failure travels to whoever called send.
  auto r = sender_->send(*err);
  ASSERT_FALSE(r.ok());
  // The pointer is null when the error is of another kind, hence the check before its fields are
  // read.
  const auto* c = r.error().get<RuntimeError::Classified>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "BAD_INPUT");
  EXPECT_EQ(c->attribution_class, AttributionClass::Input);
  EXPECT_EQ(c->message, "no good");
  EXPECT_EQ(c->arg_urn, "media:x");
  Frame malformed = *err;
  malformed.meta->erase("code");
  EXPECT_EQ(send_error(malformed), "Protocol error: ERR frame missing required text code");

  // END is accepted. The request, credit and heartbeat frames below are refused by name.
  EXPECT_EQ(send_error(Frame::end(id_, std::nullopt)), "<ok>");
  EXPECT_EQ(send_error(Frame::credit_frame(id_, "s", 1, true)),
            "Handler error: Unexpected frame type in CLI mode: Credit");
  EXPECT_EQ(send_error(Frame(FrameType::Heartbeat, id_)),
            "Handler error: Unexpected frame type in CLI mode: Heartbeat");
  EXPECT_EQ(send_error(Frame(FrameType::Req, id_)),
            "Handler error: Unexpected frame type in CLI mode: Req");
}

// Each thread repeats a single letter, so a value or line cut open by another thread would show as
// a block with mixed letters. The order of the blocks is left open.
TEST_F(CliFrameSenderTest, ConcurrentValuesAndLinesNeverInterleaveWithinThemselves) {
  constexpr size_t kLen = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string value(kLen, static_cast<char>('a' + t));
      const std::string message(100, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        // Each thread builds its own frames, so the sender and the emitter behind it are what the
        // threads contend for.
        EXPECT_TRUE(sender_->send(chunk_of(text(value))).ok());
        EXPECT_TRUE(sender_->send(log_frame("info", message)).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string out = out_.text();
  // 4 threads times 50 values make 200 blocks, 2,000,000 bytes in all. The exact size has to hold
  // first, or the fixed steps below would not line up with the blocks.
  ASSERT_EQ(out.size(), 200 * kLen);
  for (size_t at = 0; at < out.size(); at += kLen) {
    EXPECT_EQ(out.substr(at, kLen), std::string(kLen, out[at])) << "value at " << at;
  }
  std::string err = err_.text();
  // 7 characters of "[info] ", 100 of message and the newline make 108 per line, 21,600 for the
  // 200 lines.
  const size_t line_len = std::string("[info] ").size() + 100 + 1;
  ASSERT_EQ(err.size(), 200 * line_len);
  for (size_t at = 0; at < err.size(); at += line_len) {
    // Index 7 is the first character after "[info] ", so it tells which thread wrote the line.
    char c = err[at + 7];
    EXPECT_EQ(err.substr(at, line_len), "[info] " + std::string(100, c) + "\n") << at;
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
