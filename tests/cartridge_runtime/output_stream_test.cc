/*
 * Drives OutputStream against a sender that records frames, then checks the frames and the errors
 * that come back. Bytes given to write() collect in a buffer and leave as CHUNKs once 4,096 of
 * them are there, once the batch is 20 ms old at the next write, or at close(). Values given to
 * emit_cbor() are cut or sent whole according to their type. A stream has to be started before
 * either call, and close() flushes the rest and sends STREAM_END with the chunk count. Under
 * credit, a CHUNK takes one unit from the stream's gate first, so a writer can block until another
 * thread grants more or closes the gate.
 */
#include "trevik/cartridge_runtime/output_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame_codec.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::eventually;
using testing::RecordingFrameSender;
using Clock = std::chrono::steady_clock;

CborValue text(const char* s) { return CborValue::text(s); }
CborValue filled_bytes(size_t n, uint8_t fill = 0x5A) { return CborValue::bytes(Bytes(n, fill)); }

// A clock that moves only when the test moves it.
struct ManualClock {
  // Shared and atomic because the stream keeps its own copy of the clock function: an advance()
  // made by the test must show through that copy, even when another thread is reading the time.
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  CoalesceClock fn() const {
    // Copies the pointer rather than capturing this, so the returned function stays valid after
    // the ManualClock is gone.
    auto t = ticks;
    return [t] { return Clock::time_point(Clock::duration(t->load())); };
  }
  void advance(Clock::duration d) { ticks->fetch_add(d.count()); }
};

class OutputStreamTest : public ::testing::Test {
 protected:
  // A started single-value stream without credit and with a frozen clock.
  OutputStream make(uint64_t max_chunk = 262'144) {
    // The frozen clock keeps the 20 ms age rule from firing, so a batch leaves by size, by a flush
    // or by close, however slowly the test runs.
    return OutputStream(sender_, "s-1", "media:bytes", MessageId::uint(7), std::nullopt, max_chunk)
        .with_coalesce_clock(clock_.fn());
  }
  OutputStream started(uint64_t max_chunk = 262'144) {
    OutputStream stream = make(max_chunk);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a stream.
    EXPECT_TRUE(stream.start(false, std::nullopt).ok());
    return stream;
  }
  // Byte sizes of the byte-string CHUNKs.
  std::vector<size_t> chunk_sizes() const {
    std::vector<size_t> out;
    for (const CborValue& v : sender_->chunk_values()) {
      // A chunk that is not a byte string is listed as the largest size_t, so a comparison of
      // sizes fails on it instead of reading through a null pointer.
      out.push_back(v.as_bytes() ? v.as_bytes()->size() : static_cast<size_t>(-1));
    }
    return out;
  }

  // Streams built on this sender all record into one list. Tests that count the frames of several
  // streams separately make a sender for each.
  std::shared_ptr<RecordingFrameSender> sender_ = std::make_shared<RecordingFrameSender>();
  ManualClock clock_;
};

// 5,000 single-byte writes against a batch size of 4,096: write number 4,096 completes the first
// batch, and the other 904 bytes wait until close() flushes them ahead of STREAM_END.
TEST_F(OutputStreamTest, ManySmallWritesCoalesceIntoFullBatchesAndCloseSendsTheRest) {
  OutputStream stream = started();
  const uint8_t one = 0x41;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(stream.write({&one, 1}).ok());

  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{4096}));
  ASSERT_TRUE(stream.close().ok());
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{4096, 904}));

  std::vector<Frame> frames = sender_->frames();
  // STREAM_START, two CHUNKs and STREAM_END. The count in the last one covers CHUNKs, not all
  // frames, hence 2.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].frame_type, FrameType::StreamStart);
  EXPECT_EQ(frames[3].frame_type, FrameType::StreamEnd);
  EXPECT_EQ(frames[3].chunk_count, 2u);
}

TEST_F(OutputStreamTest, LargeWriteWaitsForOneCreditPerChunkGrantedByAnotherThread) {
  // Starts with no credit, so the very first CHUNK has to wait. The gate is fetched before the
  // writer runs, because this thread needs it to see the writer wait and to feed it.
  OutputStream stream = make().with_credit(0, CreditRouter());
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  std::shared_ptr<CreditGate> gate = stream.credit_gate();

  OutputStream::Status result;
  // 600,000 bytes at a maximum of 262,144 make two full chunks (524,288 bytes) and one of 75,712,
  // so the writer stops at the gate three times.
  std::thread writer([&] { result = stream.write(Bytes(600'000, 0x33)); });
  for (size_t sent = 0; sent < 3; ++sent) {
    // The writer is blocked on the gate with exactly `sent` chunks out.
    ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
    EXPECT_EQ(sender_->count(FrameType::Chunk), sent);
    gate->grant(1);
    ASSERT_TRUE(eventually([&] { return sender_->count(FrameType::Chunk) == sent + 1; }));
  }
  // The join must come before result is read, since the writer thread assigns it.
  writer.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{262'144, 262'144, 75'712}));
  // Three units were granted and three CHUNKs went out, so nothing is left over: STREAM_START and
  // the data bytes themselves cost no credit.
  EXPECT_EQ(gate->state().credit.small(), 0u);
}

TEST_F(OutputStreamTest, ChunksCarryIndexChecksumAndStreamIdentity) {
  OutputStream stream =
      OutputStream(sender_, "s-9", "media:x", MessageId::uint(3), MessageId::uint(99), 4);
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  ASSERT_TRUE(stream.emit_cbor(text("abcdefghij")).ok());  // 4 + 4 + 2 bytes
  ASSERT_TRUE(stream.close().ok());

  std::vector<Frame> chunks = sender_->of_type(FrameType::Chunk);
  ASSERT_EQ(chunks.size(), 3u);
  for (uint64_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].chunk_index, i);
    EXPECT_EQ(chunks[i].checksum, chunk_checksum(*chunks[i].payload));
    EXPECT_EQ(chunks[i].stream_id, "s-9");
    EXPECT_EQ(chunks[i].id, MessageId::uint(3));
    EXPECT_EQ(chunks[i].routing_id, MessageId::uint(99));
    // The stream leaves the sequence number at 0 on every chunk. Numbering belongs to the writer
    // behind the sender, so it must not be mistaken for chunk_index.
    EXPECT_EQ(chunks[i].seq, 0u);
  }
  // The routing id has to be on STREAM_START and STREAM_END too, not just on the chunks checked
  // above.
  for (const Frame& f : sender_->frames()) EXPECT_EQ(f.routing_id, MessageId::uint(99));
  EXPECT_EQ(sender_->of_type(FrameType::StreamEnd).at(0).chunk_count, 3u);
}

// Pins the checksum to published FNV-1a values, so both ends of a connection can compute it
// independently. Empty input gives the 64-bit offset basis, as no byte has been mixed in yet.
TEST(ChunkChecksumTest, IsFnv1a64) {
  EXPECT_EQ(chunk_checksum({}), 0xcbf29ce484222325ull);
  const uint8_t a[] = {'a'};
  EXPECT_EQ(chunk_checksum(a), 0xaf63dc4c8601ec8cull);
  const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  EXPECT_EQ(chunk_checksum(foobar), 0x85944171f73967e8ull);
}

// Hashing payloads side by side gives each the checksum it has alone, however
// many there are and whatever their lengths and order (lanes leave as their
// payloads end).
TEST(ChunkChecksumTest, SideBySideGivesEachPayloadItsOwnSum) {
  // The lists cover no payloads at all, empty payloads at the start, middle and end region, equal
  // lengths, rising lengths, and long ones beside very short ones.
  const std::vector<std::vector<size_t>> cases = {
      {},
      {0},
      {6},
      {4096, 4096, 4096, 4096},
      {5, 0, 7},
      {100, 3000, 7, 3000, 1},
      {1, 2, 3, 4, 5, 6, 7, 8, 9},
      {3000, 1, 3000, 0, 2999, 4096, 5, 5},
  };
  for (const std::vector<size_t>& lengths : cases) {
    SCOPED_TRACE(::testing::PrintToString(lengths));
    std::vector<Bytes> payloads;
    for (size_t n : lengths) {
      Bytes b(n);
      // The payload number shifts the bytes: at the same position, payload 1 holds a value 7
      // higher than payload 0. Payloads of equal length therefore differ, and a sum stored under
      // the wrong index is noticed.
      for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(k * 131 + payloads.size() * 7);
      payloads.push_back(std::move(b));
    }
    std::vector<std::span<const uint8_t>> views(payloads.begin(), payloads.end());
    // The output has one slot per payload, in the same order as the views; the caller provides the
    // room.
    std::vector<uint64_t> sums(payloads.size(), 0);
    chunk_checksums(views, sums);
    for (size_t p = 0; p < payloads.size(); ++p) {
      EXPECT_EQ(sums[p], chunk_checksum(payloads[p])) << "payload " << p;
    }
  }
  // The loop above compares two functions with each other and would miss an error they share.
  // These constants tie the side-by-side version to the known sums as well.
  const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  const uint8_t a[] = {'a'};
  const std::span<const uint8_t> two[] = {foobar, a};
  uint64_t sums[2];
  chunk_checksums(two, sums);
  EXPECT_EQ(sums[0], 0x85944171f73967e8ull);
  EXPECT_EQ(sums[1], 0xaf63dc4c8601ec8cull);
}

// Large writes leave in pieces of the maximum chunk, each with its own index and
// checksum and the bytes in order: written on their own (sent from the caller's
// memory), after bytes already buffered (sent joined to them), and at exactly
// the size rule.
TEST_F(OutputStreamTest, LargeWritesLeaveInOrderedPiecesWithTheirChecksums) {
  struct Case {
    const char* name;
    // Bytes written first and left in the buffer. They must stay below 4,096, or they would leave
    // before the large write and the expected sizes would no longer hold.
    size_t buffered;
    size_t written;
    std::vector<size_t> sizes;
  };
  // With a maximum of 1,000, 9,500 bytes give nine full pieces and 500. With 100 bytes buffered
  // the total is 9,600, so the last piece is 600 rather than a separate chunk of 100 coming first.
  // A write of exactly 4,096 leaves at once as four full pieces and 96.
  const Case cases[] = {
      {"alone", 0, 9'500, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 500}},
      {"after buffered bytes",
       100,
       9'500,
       {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 600}},
      {"at the size rule", 0, 4096, {1000, 1000, 1000, 1000, 96}},
      {"one piece", 0, 4096 + 904, {5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<RecordingFrameSender>();
    // The case that expects one piece uses a maximum equal to its 5,000 bytes, which shows that an
    // exact fit is not cut and leaves no empty chunk behind.
    const uint64_t max_chunk = c.sizes.size() == 1 ? 5000 : 1000;
    OutputStream stream =
        OutputStream(sender, "s", "m", MessageId::uint(1), std::nullopt, max_chunk)
            .with_coalesce_clock(clock_.fn());
    ASSERT_TRUE(stream.start(false, std::nullopt).ok());
    Bytes all;
    // k * 7 cut to a byte repeats every 256 bytes, and 1,000 is not a multiple of 256, so
    // neighbouring pieces hold different bytes and a swap shows in the joined result.
    for (size_t k = 0; k < c.buffered + c.written; ++k) all.push_back(static_cast<uint8_t>(k * 7));
    // For the cases with nothing buffered this is an empty write, which succeeds and sends
    // nothing.
    ASSERT_TRUE(stream.write(std::span(all).first(c.buffered)).ok());
    ASSERT_TRUE(stream.write(std::span(all).subspan(c.buffered)).ok());

    // Read before close(): at these sizes the pieces are expected to be with the sender by the
    // time write() returns.
    std::vector<Frame> chunks = sender->of_type(FrameType::Chunk);
    Bytes joined;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].chunk_index, i);
      EXPECT_EQ(chunks[i].checksum, chunk_checksum(*chunks[i].payload));
      const CborValue value = sender->chunk_values().at(i);
      ASSERT_NE(value.as_bytes(), nullptr);
      sizes.push_back(value.as_bytes()->size());
      joined.insert(joined.end(), value.as_bytes()->begin(), value.as_bytes()->end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, all);
    // Nothing stayed behind in the buffer.
    ASSERT_TRUE(stream.close().ok());
    EXPECT_EQ(sender->count(FrameType::Chunk), chunks.size());
  }
}

// Writes large enough for their checksums to be computed on helper threads:
// close() (or the stream's end) waits for them, the pieces keep their order,
// and STREAM_END counts them all.
TEST_F(OutputStreamTest, LargeWritesAreAllOutBeforeStreamEnd) {
  Bytes all(4 << 20);
  // A piece is 262,144 bytes, a multiple of 256, so k * 13 alone would make all pieces alike.
  // Adding k >> 18, the number of the piece, makes them differ, and a wrong order is caught.
  for (size_t k = 0; k < all.size(); ++k) all[k] = static_cast<uint8_t>(k * 13 + (k >> 18));
  auto write_all = [&](const OutputStream& stream) {
    // Four writes of 1 MiB, each cut into four pieces of 262,144 bytes, give the 16 chunks that
    // check() expects.
    for (size_t at = 0; at < all.size(); at += 1 << 20) {
      ASSERT_TRUE(stream.write(std::span(all).subspan(at, 1 << 20)).ok());
    }
  };
  auto check = [&](const RecordingFrameSender& sender) {
    std::vector<Frame> chunks = sender.of_type(FrameType::Chunk);
    ASSERT_EQ(chunks.size(), 16u);
    Bytes joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].chunk_index, i);
      EXPECT_EQ(chunks[i].checksum, chunk_checksum(*chunks[i].payload));
      const CborValue value = sender.chunk_values().at(i);
      ASSERT_NE(value.as_bytes(), nullptr);
      joined.insert(joined.end(), value.as_bytes()->begin(), value.as_bytes()->end());
    }
    EXPECT_EQ(joined, all);
  };
  {
    SCOPED_TRACE("closed");
    OutputStream stream = started();
    write_all(stream);
    ASSERT_TRUE(stream.close().ok());
    // Chunks may still be on their way when write() returns, so the recorder is looked at after
    // close().
    check(*sender_);
    std::vector<Frame> frames = sender_->frames();
    ASSERT_EQ(frames.back().frame_type, FrameType::StreamEnd);
    EXPECT_EQ(frames.back().chunk_count, 16u);
    EXPECT_EQ(stream.chunk_count(), 16u);
  }
  {
    SCOPED_TRACE("dropped without a close");
    // A sender of its own, since the fixture's already holds the 16 chunks of the closed stream.
    auto sender = std::make_shared<RecordingFrameSender>();
    {
      OutputStream stream(sender, "s", "m", MessageId::uint(1), std::nullopt, 262'144);
      ASSERT_TRUE(stream.start(false, std::nullopt).ok());
      write_all(stream);
    }
    // The inner block has ended the stream by now, and its destructor has to wait for the
    // outstanding pieces. This part checks the chunks and says nothing about a STREAM_END.
    check(*sender);
  }
}

// A send that fails after a large write has returned is not lost: the close
// answers it.
TEST_F(OutputStreamTest, ASendFailureAfterALargeWriteFailsTheClose) {
  OutputStream stream = started();
  // Set after the start, so STREAM_START still gets through and the failure meets the chunks of
  // the large write.
  sender_->refuse_with(RuntimeError::handler("output channel closed"));
  (void)stream.write(Bytes(1 << 20, 0x44));  // may or may not have met the failure yet
  auto closed = stream.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "Handler error: output channel closed");
}

TEST_F(OutputStreamTest, StartFrameCarriesMediaSequenceFlagOutputNameAndMeta) {
  OutputStream stream = make();
  // The name has to be set before start(), because STREAM_START is the frame that carries it.
  stream.set_output_name("media:second");
  Meta meta{{"k", CborValue::uint(1)}};
  ASSERT_TRUE(stream.start(true, meta).ok());
  Frame start = sender_->frames().at(0);
  EXPECT_EQ(start.frame_type, FrameType::StreamStart);
  EXPECT_EQ(start.stream_id, "s-1");
  EXPECT_EQ(start.media_urn, "media:bytes");
  EXPECT_EQ(start.is_sequence, true);
  EXPECT_EQ(start.output, "media:second");
  EXPECT_EQ(start.meta, meta);

  // The main output's STREAM_START names no output.
  OutputStream main = make();
  // start_frame() shows the frame without a call to start(), and an absent output is how the main
  // output is told apart from a named one.
  EXPECT_FALSE(main.start_frame(false, std::nullopt).output.has_value());
}

TEST_F(OutputStreamTest, TextIsCutOnCharacterBoundaries) {
  std::string euros;
  for (int i = 0; i < 10; ++i) euros += "\xE2\x82\xAC";  // 10 characters of 3 bytes

  // A maximum of 4 holds one 3-byte character but not two (6 bytes), so pieces are 3 bytes long
  // and 10 characters make 10 chunks. The maximum is an upper bound for text, not an exact size.
  OutputStream stream = started(4);
  ASSERT_TRUE(stream.emit_cbor(CborValue::text(euros)).ok());
  std::vector<CborValue> pieces = sender_->chunk_values();
  ASSERT_EQ(pieces.size(), 10u);
  for (const CborValue& piece : pieces) EXPECT_EQ(piece, CborValue::text("\xE2\x82\xAC"));

  // Mixed widths: every piece is whole characters and the pieces rebuild the text.
  auto sender = std::make_shared<RecordingFrameSender>();
  OutputStream mixed(sender, "s", "m", MessageId::uint(1), std::nullopt, 5);
  ASSERT_TRUE(mixed.start(false, std::nullopt).ok());
  // The literal is broken up because a hex escape takes every hex digit that follows: written
  // together, the b and c after \xA9 and the d after \x80 would be read as part of the escape.
  std::string text_in =
      "a\xC3\xA9"
      "bc\xF0\x9F\x98\x80"
      "d\xE2\x82\xAC";
  ASSERT_TRUE(mixed.emit_cbor(CborValue::text(text_in)).ok());
  std::string rebuilt;
  for (const CborValue& piece : sender->chunk_values()) {
    ASSERT_NE(piece.as_text(), nullptr);
    // The text has characters of 1, 2, 3 and 4 bytes, 13 bytes in all. The exact cuts are left
    // open; what counts is that no piece exceeds 5 bytes and nothing is lost or reordered.
    EXPECT_LE(piece.as_text()->size(), 5u);
    rebuilt += *piece.as_text();
  }
  EXPECT_EQ(rebuilt, text_in);
}

TEST_F(OutputStreamTest, TextThatCannotBeCutFailsBeforeSendingAnything) {
  std::string euros;
  for (int i = 0; i < 10; ++i) euros += "\xE2\x82\xAC";
  // With a maximum of 2 not even one 3-byte character fits, so no cut exists. The call has to fail
  // before the first CHUNK, or the receiver would be left with part of a text.
  OutputStream stream = started(2);
  auto result = stream.emit_cbor(CborValue::text(euros));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Handler error: Cannot split text on character boundary");
  EXPECT_EQ(sender_->count(FrameType::Chunk), 0u);
}

// A map goes out as one two-element array per entry, key then value. Flushing the buffer first
// keeps the 10 bytes written earlier ahead of the entries.
TEST_F(OutputStreamTest, MapFlushesPendingBytesFirstAndSendsOneEntryPerChunk) {
  OutputStream stream = started();
  ASSERT_TRUE(stream.write(Bytes(10, 1)).ok());
  ASSERT_TRUE(stream
                  .emit_cbor(CborValue::map(
                      {{text("a"), CborValue::uint(1)}, {text("b"), CborValue::uint(2)}}))
                  .ok());
  EXPECT_EQ(sender_->chunk_values(),
            (std::vector<CborValue>{CborValue::bytes(Bytes(10, 1)),
                                    CborValue::array({text("a"), CborValue::uint(1)}),
                                    CborValue::array({text("b"), CborValue::uint(2)})}));
}

// Unlike a map or a scalar, an array overtakes buffered bytes: its elements are sent at once,
// while the 10 bytes written before it wait for close(). A caller cannot count on the order of
// write() followed by an array.
TEST_F(OutputStreamTest, ArrayDoesNotFlushPendingBytes) {
  OutputStream stream = started();
  ASSERT_TRUE(stream.write(Bytes(10, 1)).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::array({CborValue::uint(1), CborValue::uint(2)})).ok());
  EXPECT_EQ(sender_->chunk_values(),
            (std::vector<CborValue>{CborValue::uint(1), CborValue::uint(2)}));
  ASSERT_TRUE(stream.close().ok());
  EXPECT_EQ(sender_->chunk_values(), (std::vector<CborValue>{CborValue::uint(1), CborValue::uint(2),
                                                             CborValue::bytes(Bytes(10, 1))}));
  EXPECT_EQ(sender_->of_type(FrameType::StreamEnd).at(0).chunk_count, 3u);
}

TEST_F(OutputStreamTest, ScalarsFlushFirstAndGoOutWhole) {
  OutputStream stream = started();
  ASSERT_TRUE(stream.write(Bytes(3, 9)).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::uint(1)).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::boolean(true)).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::null()).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::tagged(1, CborValue::uint(5))).ok());
  std::vector<Frame> chunks = sender_->of_type(FrameType::Chunk);
  ASSERT_EQ(chunks.size(), 5u);
  // The payloads are plain CBOR: 0x43 is a byte string of length 3, followed by its bytes. A chunk
  // holds one complete encoded value.
  EXPECT_EQ(*chunks[0].payload, (Bytes{0x43, 9, 9, 9}));
  EXPECT_EQ(*chunks[1].payload, (Bytes{0x01}));
  EXPECT_EQ(*chunks[2].payload, (Bytes{0xF5}));
  EXPECT_EQ(*chunks[3].payload, (Bytes{0xF6}));
  // Tag 1 and the number 5 it wraps share one chunk; a tagged value is not split from its content.
  EXPECT_EQ(*chunks[4].payload, (Bytes{0xC1, 0x05}));
}

TEST_F(OutputStreamTest, EmptyValuesSendNothingButAnEmptyMapStillFlushes) {
  OutputStream stream = started();
  ASSERT_TRUE(stream.write(Bytes(2, 1)).ok());
  // An empty byte string or array and an empty write leave the 2 buffered bytes where they are, so
  // the chunk count stays 0.
  ASSERT_TRUE(stream.emit_cbor(CborValue::bytes({})).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::array({})).ok());
  ASSERT_TRUE(stream.write({}).ok());
  EXPECT_EQ(sender_->count(FrameType::Chunk), 0u);
  ASSERT_TRUE(stream.emit_cbor(CborValue::text("")).ok());  // flushes, sends no text
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{2}));

  ASSERT_TRUE(stream.write(Bytes(3, 1)).ok());
  ASSERT_TRUE(stream.emit_cbor(CborValue::map({})).ok());
  // The 3 bytes are flushed and no entry follows. An entry would have shown up here as an
  // oversized value, since it is not a byte string.
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{2, 3}));
}

TEST_F(OutputStreamTest, CloseSendsOneStreamEndAndNothingForAStreamNeverStarted) {
  OutputStream stream = started();
  ASSERT_TRUE(stream.close().ok());
  // A second close() succeeds quietly, so cleanup code may close a stream that has already been
  // closed.
  ASSERT_TRUE(stream.close().ok());
  EXPECT_EQ(sender_->count(FrameType::StreamEnd), 1u);

  auto quiet = std::make_shared<RecordingFrameSender>();
  OutputStream never(quiet, "s", "m", MessageId::uint(1), std::nullopt, 16);
  // With no STREAM_START sent, a STREAM_END would end a stream the receiver does not know, so
  // close() succeeds without sending a frame.
  ASSERT_TRUE(never.close().ok());
  EXPECT_TRUE(quiet->frames().empty());
}

TEST_F(OutputStreamTest, ConcurrentClosesSendOneStreamEnd) {
  OutputStream stream = started();
  std::vector<std::thread> closers;
  // The eight results are ignored; what matters is that the threads settle among themselves which
  // one sends STREAM_END.
  for (int i = 0; i < 8; ++i) closers.emplace_back([&] { (void)stream.close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(sender_->count(FrameType::StreamEnd), 1u);
}

TEST_F(OutputStreamTest, StartAndModeRefusals) {
  struct Case {
    const char* name;
    bool start_as_sequence;
    bool do_start;
    std::string expected;
  };
  // emit_cbor() and write() share one check, so both give the same text, and a sequence stream
  // reports "called with write" even for emit_cbor().
  const Case cases[] = {
      {"not started", false, false,
       "Handler error: stream not started: call start() before write/emit_list_item"},
      {"sequence stream", true, true,
       "Handler error: stream mode conflict: started as sequence but called with write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<RecordingFrameSender>();
    OutputStream stream(sender, "s", "m", MessageId::uint(1), std::nullopt, 16);
    if (c.do_start) {
      ASSERT_TRUE(stream.start(c.start_as_sequence, std::nullopt).ok());
    }
    auto emitted = stream.emit_cbor(CborValue::uint(1));
    ASSERT_FALSE(emitted.ok());
    EXPECT_EQ(emitted.error().to_string(), c.expected);
    auto written = stream.write(Bytes{1});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().to_string(), c.expected);
    EXPECT_EQ(sender->count(FrameType::Chunk), 0u);
  }

  OutputStream stream = started();
  auto again = stream.start(true, Meta{{"x", CborValue::uint(1)}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Handler error: stream already started");
  EXPECT_EQ(sender_->count(FrameType::StreamStart), 1u);
  // The refused second start asked for sequence mode. That the stream still accepts single-value
  // mode shows the failed call changed nothing.
  EXPECT_TRUE(stream.check_mode(false).ok());
}

TEST_F(OutputStreamTest, ClosedGateFailsTheNextChunkWithItsReason) {
  OutputStream stream = make().with_credit(5, CreditRouter());
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  // Five units are still available, yet the next chunk fails: a closed gate wins over credit that
  // is left. The reason given here reaches the caller inside the error.
  stream.credit_gate()->close("END");
  auto result = stream.emit_cbor(CborValue::uint(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Handler error: credit gate closed: END");
  EXPECT_EQ(sender_->count(FrameType::Chunk), 0u);
}

TEST_F(OutputStreamTest, ClosingTheGateEndsAWriterBlockedOnIt) {
  OutputStream stream = make().with_credit(0, CreditRouter());
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  std::shared_ptr<CreditGate> gate = stream.credit_gate();
  // Empty until the writer has finished, so it may be read after the join and not before.
  std::optional<OutputStream::Status> result;
  std::thread writer([&] { result = stream.emit_cbor(CborValue::uint(1)); });
  // Makes sure the gate is closed under a writer that is already waiting. Without this step the
  // close could come first and the test would cover the case of an already closed gate instead.
  ASSERT_TRUE(eventually([&] { return gate->waiting() == 1; }));
  gate->close("CANCELLED");
  writer.join();
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().to_string(), "Handler error: credit gate closed: CANCELLED");
}

TEST_F(OutputStreamTest, StartRegistersTheGateSoRoutedCreditReachesIt) {
  CreditRouter router;
  OutputStream stream = make().with_credit(0, router);
  // Request 7 and stream s-1 name the right gate, but start() has not registered it yet, so the
  // router finds nobody to give the credit to.
  EXPECT_FALSE(router.grant(Frame::credit_frame(MessageId::uint(7), "s-1", 2, false)));
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  EXPECT_TRUE(router.grant(Frame::credit_frame(MessageId::uint(7), "s-1", 2, false)));
  // The balance is 2, not 4: credit refused before the start is not kept and handed over later.
  EXPECT_EQ(stream.credit_gate()->state().credit.small(), 2u);
  // Two chunks of credit: two values go out without waiting.
  ASSERT_TRUE(stream.emit_cbor(CborValue::array({CborValue::uint(1), CborValue::uint(2)})).ok());
  EXPECT_EQ(sender_->count(FrameType::Chunk), 2u);
}

TEST_F(OutputStreamTest, AgeIsLookedAtOnlyWhenWriting) {
  OutputStream stream = started();
  ASSERT_TRUE(stream.write(Bytes(10, 1)).ok());
  clock_.advance(std::chrono::hours(1));
  // However old, the batch waits for the next write.
  EXPECT_EQ(sender_->count(FrameType::Chunk), 0u);
  ASSERT_TRUE(stream.write(Bytes(1, 2)).ok());
  // The new byte joins the old batch before the age is judged, so one chunk of 11 bytes leaves
  // rather than 10 and a leftover of 1.
  EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{11}));
}

TEST(CoalesceBufTest, SizeAndAgeRules) {
  ManualClock clock;
  CoalesceBuf buf(clock.fn());
  EXPECT_FALSE(coalesce_take(buf).has_value());

  // Size: 4,095 bytes wait, the 4,096th byte sends the whole batch.
  EXPECT_FALSE(coalesce_append(buf, Bytes(4095, 1)).has_value());
  auto full = coalesce_append(buf, Bytes(1, 2));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), 4096u);
  // The last byte is the 2 just appended, so the append that fills the batch is part of it.
  EXPECT_EQ(full->back(), 2);
  EXPECT_EQ(buf.size(), 0u);

  // A single write past the size leaves whole.
  auto big = coalesce_append(buf, Bytes(10'000, 3));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 10'000u);

  // Age: measured from the first byte of the batch, at 20 ms exactly.
  EXPECT_FALSE(coalesce_append(buf, Bytes(5, 4)).has_value());
  clock.advance(std::chrono::milliseconds(19));
  // At 19 ms the batch stays, and this append must not restart its age. One millisecond later the
  // first byte is 20 ms old, and all three appends leave together as 15 bytes.
  EXPECT_FALSE(coalesce_append(buf, Bytes(5, 5)).has_value());
  clock.advance(std::chrono::milliseconds(1));
  auto old = coalesce_append(buf, Bytes(5, 6));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->size(), 15u);

  // Taking clears the first-byte time: a new batch is young again.
  EXPECT_FALSE(coalesce_append(buf, Bytes(1, 7)).has_value());
  clock.advance(std::chrono::milliseconds(19));
  // This batch is 19 ms old. Had the previous batch's start time been kept, its age would be 39 ms
  // and the byte would have been sent.
  EXPECT_FALSE(coalesce_append(buf, Bytes(1, 8)).has_value());
  auto rest = coalesce_take(buf);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (Bytes{7, 8}));
  EXPECT_FALSE(coalesce_take(buf).has_value());
}

TEST_F(OutputStreamTest, ValueTooLargeForTheFrameLimitFailsBeforeAnythingIsSent) {
  const uint64_t limit = 1000;
  struct Case {
    const char* name;
    CborValue value;
  };
  // Each value holds 2,000 bytes against a frame limit of 1,000. In the array and the map the
  // first part would fit by itself, so refusing the whole value means checking every part before
  // sending one. The tagged value goes out whole, so the maximum chunk does not cut the bytes
  // inside it.
  const Case cases[] = {
      {"array element", CborValue::array({CborValue::uint(1), filled_bytes(2000)})},
      {"map entry",
       CborValue::map({{text("a"), CborValue::uint(1)}, {text("b"), filled_bytes(2000)}})},
      {"scalar", CborValue::tagged(24, filled_bytes(2000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = std::make_shared<RecordingFrameSender>();
    // The maximum chunk is far above the frame limit, so the frame limit is what decides here.
    OutputStream stream = OutputStream(sender, "s", "m", MessageId::uint(1), std::nullopt, 262'144)
                              .with_credit(10, CreditRouter())
                              .with_frame_limit(limit);
    ASSERT_TRUE(stream.start(false, std::nullopt).ok());
    auto result = stream.emit_cbor(c.value);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<RuntimeError::Handler>());
    EXPECT_NE(result.error().to_string().find("too large for one frame"), std::string::npos)
        << result.error();
    EXPECT_EQ(sender->count(FrameType::Chunk), 0u);
    // All 10 units are still there: the size check comes before any credit is taken, so a refused
    // value costs nothing.
    EXPECT_EQ(stream.credit_gate()->state().credit.small(), 10u);
    // The stream itself is still usable.
    EXPECT_TRUE(stream.emit_cbor(CborValue::uint(3)).ok());
  }

  // Bytes and text are cut at the maximum chunk, so they fit a frame limit far
  // below their size.
  OutputStream cut = OutputStream(sender_, "s", "m", MessageId::uint(1), std::nullopt, 500)
                         .with_frame_limit(limit);
  ASSERT_TRUE(cut.start(false, std::nullopt).ok());
  EXPECT_TRUE(cut.emit_cbor(filled_bytes(5000)).ok());
  EXPECT_TRUE(cut.emit_cbor(CborValue::text(std::string(5000, 'x'))).ok());
  ASSERT_TRUE(cut.close().ok());
  for (const Frame& f : sender_->of_type(FrameType::Chunk)) {
    // 500 bytes of content plus a 3-byte CBOR header: one byte for the type and two for the
    // length, which any length from 256 to 65,535 needs.
    EXPECT_LE(f.payload->size(), 503u);
  }
}

TEST_F(OutputStreamTest, FrameLimitBoundIsTight) {
  // The largest CHUNK admitted under a limit encodes within it even once the
  // writer stamps the largest sequence number; one byte more would not.
  const uint64_t limit = 600;
  auto encoded_size = [](Frame f) {
    // CBOR integers take 1 to 9 bytes depending on their value. Using the largest sequence number
    // measures the frame at its worst.
    f.seq = UINT64_MAX;
    auto body = encode_frame(f);
    EXPECT_TRUE(body.ok());
    return body.ok() ? body->size() : 0;
  };
  std::optional<Frame> largest;
  // The element grows by one byte per round until the stream refuses it, and largest keeps the
  // last frame that was accepted. A maximum chunk of 16 does not interfere, since array elements
  // are not cut.
  for (size_t n = 400; n < 700; ++n) {
    auto sender = std::make_shared<RecordingFrameSender>();
    OutputStream s = OutputStream(sender, "s", "m", MessageId::uint(1), MessageId::uint(2), 16)
                         .with_frame_limit(limit);
    ASSERT_TRUE(s.start(false, std::nullopt).ok());
    if (!s.emit_cbor(CborValue::array({filled_bytes(n)})).ok()) break;
    largest = sender->of_type(FrameType::Chunk).at(0);
  }
  ASSERT_TRUE(largest.has_value());
  // This frame was the first chunk, so its index 0 takes a single byte. Raising index and checksum
  // to their largest values shows the limit leaves room for the longest encoding of both.
  largest->chunk_index = UINT64_MAX;
  largest->checksum = UINT64_MAX;
  EXPECT_LE(encoded_size(*largest), limit);
  // One more byte of payload must break the limit. This guards the other side: a check that
  // reserved too much would refuse values that still fit.
  largest->payload->push_back(0);
  EXPECT_GT(encoded_size(*largest), limit);

  // No limit at all means no check.
  OutputStream unlimited = OutputStream(sender_, "s", "m", MessageId::uint(1), std::nullopt, 16)
                               .with_frame_limit(std::nullopt);
  ASSERT_TRUE(unlimited.start(false, std::nullopt).ok());
  EXPECT_TRUE(unlimited.emit_cbor(CborValue::array({filled_bytes(100'000)})).ok());
}

// Logs belong to the request, not to the stream, so they go out before any start and carry no
// stream id. The level "progress" is kept for progress(), and an empty level, message or argument
// name also drops the frame.
TEST_F(OutputStreamTest, LogFramesNeedNoStartAndDropWhatNoLogMayCarry) {
  OutputStream stream = OutputStream(sender_, "s", "m", MessageId::uint(4), MessageId::uint(5), 16);
  stream.log("info", AttributionClass::Input, "hello");
  stream.log("info", AttributionClass::Input, "");        // dropped
  stream.log("progress", AttributionClass::Input, "no");  // dropped
  stream.log("", AttributionClass::Input, "no level");    // dropped
  stream.log_for_argument("warn", AttributionClass::User, "bad arg", "media:a");
  stream.log_for_argument("warn", AttributionClass::User, "bad arg", "");  // dropped
  stream.progress(0.5f, "half");

  std::vector<Frame> logs = sender_->of_type(FrameType::Log);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(*logs[0].meta_value("message"), text("hello"));
  EXPECT_EQ(*logs[1].meta_value("arg_urn"), text("media:a"));
  EXPECT_EQ(logs[2].log_progress(), 0.5f);
  for (const Frame& f : logs) {
    EXPECT_EQ(f.id, MessageId::uint(4));
    EXPECT_EQ(f.routing_id, MessageId::uint(5));
    EXPECT_FALSE(f.stream_id.has_value());
  }
  // After close they still go out; a failing sender is not reported.
  ASSERT_TRUE(stream.close().ok());
  stream.log("info", AttributionClass::Internal, "after");
  // The three frames from above and the one logged after close().
  EXPECT_EQ(sender_->count(FrameType::Log), 4u);
  sender_->refuse_with(RuntimeError::handler("gone"));
  stream.log("info", AttributionClass::Internal, "lost");
  stream.progress(1.0f, "lost");
}

// A single value reports the sender's error from the call itself, with its text unchanged, unlike
// a large write whose failure may surface at the close.
TEST_F(OutputStreamTest, SenderRefusalIsTheOperationsError) {
  OutputStream stream = started();
  sender_->refuse_with(RuntimeError::handler("output channel closed"));
  auto result = stream.emit_cbor(CborValue::uint(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Handler error: output channel closed");
}

TEST(OutputStreamDiscardingTest, NeverWaitsAndSendsNowhere) {
  OutputStream stream = OutputStream::discarding();
  EXPECT_EQ(stream.stream_id(), "test");
  EXPECT_EQ(stream.media_urn(), "*");
  EXPECT_EQ(stream.max_chunk(), 262'144u);
  EXPECT_EQ(stream.credit_gate(), nullptr);
  EXPECT_TRUE(stream.request_id().is_uuid());
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  ASSERT_TRUE(stream.emit_cbor(filled_bytes(1'000'000)).ok());
  // 20 MB in one element passes, so a discarding stream has no frame limit that would refuse it.
  ASSERT_TRUE(stream.emit_cbor(CborValue::array({filled_bytes(20'000'000)})).ok());
  ASSERT_TRUE(stream.close().ok());
  // 1,000,000 bytes at 262,144 per chunk make four chunks, and the array element is one more, sent
  // whole. Chunks are counted although nothing receives them.
  EXPECT_EQ(stream.chunk_count(), 5u);
}

// A maximum of zero would leave no way to cut a piece that makes progress. Taken as 1, it turns
// "abc" into three chunks.
TEST(OutputStreamMaxChunkTest, ZeroIsTakenAsOne) {
  auto sender = std::make_shared<RecordingFrameSender>();
  OutputStream stream(sender, "s", "m", MessageId::uint(1), std::nullopt, 0);
  ASSERT_TRUE(stream.start(false, std::nullopt).ok());
  ASSERT_TRUE(stream.emit_cbor(text("abc")).ok());
  EXPECT_EQ(sender->count(FrameType::Chunk), 3u);
}

}  // namespace
}  // namespace trevik::cartridge_runtime
