// The response of a peer call: what its reader receives for each sequence of
// frames that the host sends back for the call.
#include "trevik/cartridge_runtime/peer_response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cartridge_runtime/demux_test_util.h"
#include "support/recording_frame_sender.h"
#include "trevik/cbor_reader.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::cbor;
using testing::finishes;
using testing::FlowFrames;
using testing::meta;
using testing::RecordingFrameSender;
using testing::show;
using testing::with;

// Feeds hand-built peer frames to demux_peer_response and compares two results as text: the items
// its reader receives and the CREDIT frames sent back. The table test queues a whole frame list,
// closes the channel and reads to the end with recv(), leaving the grants that come with the
// entries unused. The other test keeps the channel open and reads with next_item() on a thread of
// its own, so that it can watch credit return while frames still arrive. The table's expected
// strings follow the format of show() below, so the two must change together.
std::string show(const PeerResponseEntry& entry) {
  std::string line;
  // Dereferenced only in the branch for data items; for a Log the pointer is never used.
  const auto* data = entry.item.data();
  if (const auto* log = std::get_if<PeerResponseItem::Log>(&entry.item.kind)) {
    // A Log must carry a text "message" in its meta, because the result of as_text() is
    // dereferenced at once.
    line = "log " + *log->frame.meta_value("message")->as_text();
  } else {
    // Points at the meta of whichever alternative the entry holds, so that plain data and output
    // data share the formatting below.
    const std::optional<Meta>* item_meta;
    if (const auto* out = std::get_if<PeerResponseItem::OutputData>(&entry.item.kind)) {
      line = "out[" + out->output + "] ";
      item_meta = &out->meta;
    } else {
      // std::get throws if the entry is of yet another kind, so a new alternative stops the test
      // instead of being printed as plain data.
      item_meta = &std::get<PeerResponseItem::Data>(entry.item.kind).meta;
    }
    // Errors go through the same line as values and keep the output prefix and the meta: a payload
    // of 0xFF with meta k=3 reads "Decode: ...{k=3} ~s".
    line += data->ok() ? show(data->value()) : show(data->error());
    line += show(*item_meta);
  }
  // The mark shows that the entry carries a grant, and for which stream. An expected line without
  // it asserts that there is none: "1 ~s" is a value with its grant, "Abandoned" an error that
  // belongs to no stream.
  if (entry.grant) line += " ~" + entry.grant->stream_id.value_or("?");
  return line;
}

// Reads the response to its end.
std::vector<std::string> read_all(PeerResponse response) {
  // The lambda below holds the lines and the response through shared pointers, so both live as
  // long as any copy of it does, not just as long as this call.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto shared = std::make_shared<PeerResponse>(std::move(response));
  finishes([lines, shared] {
    while (std::optional<PeerResponseEntry> entry = shared->recv()) lines->push_back(show(*entry));
  });
  return *lines;
}

// What one run produced: the lines of show() in the order received, and the CREDIT frames as
// stream+amount, such as "q+1".
struct ResponseOutcome {
  std::vector<std::string> items;
  std::vector<std::string> credits;
};

// Runs the response task over `frames`, after which its frame channel loses its
// sender (the routing loop dropping the pending entry).
ResponseOutcome run_response(const std::vector<Frame>& frames, bool with_credit) {
  // Declared first and so destroyed last, after the channel ends and the sender that the task on
  // this pool works with.
  common::CachedThreadPool pool;
  auto sender = std::make_shared<RecordingFrameSender>();
  auto [tx, rx] = common::make_channel<Frame>();
  std::optional<PeerGrantSource> grants;
  // The window of 16 is larger than the number of CHUNKs in any case here, and read_all() consumes
  // no credit, so the CREDIT frames seen are those the demultiplexer sends by itself.
  if (with_credit) grants = PeerGrantSource{MessageId::uint(7), sender, 16};
  PeerResponse response = demux_peer_response(pool, std::move(rx), std::move(grants));
  // The result is dropped on purpose: a case may end the response at an early frame and still have
  // frames left to send.
  for (const Frame& f : frames) (void)tx.send(f);
  { auto gone = std::move(tx); }

  // The response is read to its end before the CREDIT frames are collected, since they are sent
  // while the frames are being worked through.
  ResponseOutcome out{read_all(std::move(response)), {}};
  for (const Frame& f : sender->of_type(FrameType::Credit)) {
    EXPECT_EQ(*f.meta_value("credit_dir")->as_text(), "response");
    // A peer grant source is built from the call's id, a sender and a window, with no routing id,
    // so its CREDIT frames must not carry one.
    EXPECT_EQ(f.routing_id, std::nullopt);
    // A missing stream id or amount shows up as "?" or 0, which fails the comparison with a
    // readable text.
    out.credits.push_back(f.stream_id.value_or("?") + "+" + std::to_string(f.credit.value_or(0)));
  }
  return out;
}

// One row of the table. A row that leaves credits out still checks them: it expects that no CREDIT
// frame was sent.
struct ResponseCase {
  std::string name;
  std::vector<Frame> frames;
  std::vector<std::string> items;
  std::vector<std::string> credits = {};
  bool with_credit = true;
};

TEST(PeerResponseTest, FramesBecomeItems) {
  FlowFrames p;
  // The true checksum of the encoded 42. The mismatch case flips the lowest bit of the frame's
  // copy, so the error must name sum ^ 1 as expected and sum as actual.
  const uint64_t sum = chunk_checksum(cbor(CborValue::uint(42)));
  const Bytes not_cbor = {0xFF};
  // 0xFF alone is the CBOR break code and not an item. The expected text comes from the reader
  // itself, so a new wording there does not break these cases.
  const std::string not_cbor_text = read_cbor_item(not_cbor).error();
  const std::string cut_off =
      "Protocol: stream 's' was cut off before its STREAM_END: its data "
      "is incomplete";
  // In the sequence cases 0x82 opens an array of two items and 0x83 one of three. The payloads 82
  // 01 and 02 03 therefore give [1, 2], completed by the 02, and then 3 as an item of its own; 83
  // 01 at STREAM_END leaves two bytes that complete nothing.
  const ResponseCase cases[] = {
      {"one value, then the end of the response",
       {p.start("s", "media:a"), p.chunk("s", CborValue::uint(42), meta("k", 1)), p.end_stream("s"),
        p.end()},
       {"42{k=1} ~s"}},
      {"a LOG of the peer comes whole, without emitter",
       {Frame::log(p.id, "info", AttributionClass::Internal, "hello", {}).value(), p.end()},
       {"log hello"}},
      {"a stream naming an output gives OutputData items",
       {with(p.start("o", "media:b"), [](Frame& f) { f.output = "media:thumb"; }),
        p.chunk("o", CborValue::text("x")), p.end_stream("o"), p.end()},
       {"out[media:thumb] 'x' ~o"}},
      {"frames stop before END: the abandoned error ends the response",
       {p.start("s", "media:a"), p.chunk("s", CborValue::uint(1))},
       {"1 ~s", "Abandoned"}},
      {"a STREAM_START without stream id ends the response",
       {with(p.start("s", "media:a"), [](Frame& f) { f.stream_id.reset(); }),
        p.start("t", "media:a"), p.chunk("t", CborValue::uint(1)), p.end()},
       {"Protocol: STREAM_START missing stream_id"}},
      {"a second STREAM_START cuts the first stream off, in its own item, and ends the "
       "response",
       {with(p.start("s", "media:a"), [](Frame& f) { f.output = "media:o"; }),
        p.chunk("s", CborValue::uint(1)), p.start("s", "media:a"), p.chunk("s", CborValue::uint(2)),
        p.end()},
       {"out[media:o] 1 ~s", "out[media:o] Protocol: a second STREAM_START for stream 's' ~s"}},
      {"a CHUNK for a stream never started ends the response",
       {p.chunk("x", CborValue::uint(1)), p.end()},
       {"Protocol: CHUNK for a stream that was not started ('x')"}},
      {"a CHUNK without stream id ends the response",
       {with(p.chunk("x", CborValue::uint(1)), [](Frame& f) { f.stream_id.reset(); }), p.end()},
       {"Protocol: CHUNK for a stream that was not started ('')"}},
      {"a CHUNK without payload is ignored",
       {p.start("s", "media:a"),
        with(p.chunk("s", CborValue::uint(1)), [](Frame& f) { f.payload.reset(); }),
        p.end_stream("s"), p.end()},
       {}},
      {"a CHUNK without checksum is an error item of its stream",
       {p.start("s", "media:a"),
        with(p.chunk("s", CborValue::uint(1)), [](Frame& f) { f.checksum.reset(); }),
        p.end_stream("s"), p.end()},
       {"Protocol: CHUNK frame missing required checksum field ~s"}},
      {"a wrong checksum is an error item naming both sums; later CHUNKs still arrive",
       {p.start("s", "media:a"),
        with(p.chunk("s", CborValue::uint(42)), [](Frame& f) { *f.checksum ^= 1; }),
        p.chunk("s", CborValue::uint(2)), p.end_stream("s"), p.end()},
       {"Protocol: Checksum mismatch: expected=" + std::to_string(sum ^ 1) +
            ", actual=" + std::to_string(sum) + " ~s",
        "2 ~s"}},
      {"a payload that is not CBOR is a decode error with the CHUNK's meta",
       {p.start("s", "media:a"), p.raw("s", not_cbor, meta("k", 3)), p.end_stream("s"), p.end()},
       {"Decode: " + not_cbor_text + "{k=3} ~s"}},
      {"a sequence item split over two CHUNKs comes after the second, with the first's meta; "
       "the second is granted back at once",
       {p.start("q", "media:a", true), p.raw("q", {0x82, 0x01}, meta("k", 1)),
        p.raw("q", {0x02, 0x03}, meta("k", 2)), p.end_stream("q"), p.end()},
       {"[1, 2]{k=1} ~q", "3 ~q"},
       {"q+1"}},
      {"STREAM_END with two bytes of an item buffered reports them",
       {p.start("q", "media:a", true), p.raw("q", {0x83, 0x01}), p.end_stream("q"), p.end()},
       {"Decode: sequence stream ended mid-item: 2 trailing bytes do not form a complete CBOR "
        "item ~q"}},
      {"malformed sequence bytes are one error; the buffer starts afresh",
       {p.start("q", "media:a", true), p.raw("q", {0xFF, 0x01}), p.raw("q", {0x04}),
        p.end_stream("q"), p.end()},
       {"Decode: " + not_cbor_text + " ~q", "4 ~q"}},
      {"the peer's ERR ends the response; later frames are not delivered",
       {p.start("s", "media:a"), p.err("PEER_FAILED", "it broke"), p.chunk("s", CborValue::uint(1)),
        p.end()},
       {"Remote[PEER_FAILED/Input]: it broke"}},
      {"an ERR without code ends it with what the ERR lacks",
       {with(p.err("X", "y"), [](Frame& f) { f.meta->erase("code"); })},
       {"Protocol: ERR frame missing required text code"}},
      {"a stream still open at END is cut off",
       {p.start("s", "media:a"), p.chunk("s", CborValue::uint(1)), p.end()},
       {"1 ~s", cut_off + " ~s"}},
      {"a sequence stream open at END reports its buffered bytes, then is cut off",
       {p.start("s", "media:a", true), p.raw("s", {0x82, 0x01}), p.end()},
       {"Decode: sequence stream ended mid-item: 2 trailing bytes do not form a complete CBOR "
        "item ~s",
        cut_off + " ~s"}},
      {"only streams without STREAM_END are cut off at END, in the order they started",
       {p.start("t", "media:a"), p.start("s", "media:a"), p.start("r", "media:a"),
        p.end_stream("s"), p.end()},
       {"Protocol: stream 't' was cut off before its STREAM_END: its data is incomplete ~t",
        "Protocol: stream 'r' was cut off before its STREAM_END: its data is incomplete ~r"}},
      {"frames of other kinds are ignored",
       {p.start("s", "media:a"), Frame::credit_frame(p.id, "s", 3, false),
        p.chunk("s", CborValue::uint(1)), p.end_stream("s"), p.end()},
       {"1 ~s"}},
      {"without credit router the items carry no emitter and nothing is granted",
       {p.start("q", "media:a", true), p.raw("q", {0x82}), p.raw("q", {0x01, 0x02}),
        p.end_stream("q"), p.end()},
       {"[1, 2]"},
       {},
       false},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseOutcome got = run_response(c.frames, c.with_credit);
    EXPECT_EQ(got.items, c.items);
    EXPECT_EQ(got.credits, c.credits);
  }
}

// next_item() returns credit like an input stream: one consumed() per value
// taken (granted in batches of the window's threshold) and everything held
// back just before it waits on an empty response.
TEST(PeerResponseTest, ReadingItemByItemReturnsCredit) {
  common::CachedThreadPool pool;
  FlowFrames p;
  auto sender = std::make_shared<RecordingFrameSender>();
  // Adds up all CREDIT sent so far, from the start at each call, so it can be polled while the
  // reader thread is running.
  auto granted = [&] {
    uint64_t total = 0;
    for (const Frame& f : sender->of_type(FrameType::Credit)) {
      EXPECT_EQ(f.id, p.id);
      EXPECT_EQ(f.stream_id, "s");
      total += *f.credit;
    }
    return total;
  };
  auto [tx, rx] = common::make_channel<Frame>();
  // A window of 4 grants back in twos.
  auto response = std::make_shared<PeerResponse>(
      demux_peer_response(pool, std::move(rx), PeerGrantSource{p.id, sender, 4}));
  // send() returns a value only when it fails, so an empty result means the frame was queued.
  ASSERT_FALSE(tx.send(p.start("s", "media:a")).has_value());
  ASSERT_FALSE(tx.send(p.chunk("s", CborValue::uint(0))).has_value());

  // Everything the reader thread touches is shared with it by pointer, because the thread may be
  // detached below and outlive this function.
  auto values = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread reader([values, response, done] {
    while (std::optional<PeerResponseItem> item = response->next_item()) {
      // data() is dereferenced unchecked; this test sends no LOG, so the items are values or
      // errors.
      values->push_back(item->data()->ok() ? show(item->data()->value()) : "error");
    }
    // Signals the end through a promise because join() has no time limit, while the future can be
    // waited for with one.
    done->set_value();
  });
  // One value taken is below the threshold; it goes back once the reader waits.
  EXPECT_TRUE(testing::eventually([&] { return granted() == 1; }));
  for (uint64_t i = 1; i < 3; ++i) (void)tx.send(p.chunk("s", CborValue::uint(i)));
  (void)tx.send(p.end_stream("s"));
  (void)tx.send(p.end());
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Must come before FAIL(), which returns from the test: destroying a thread that is still
    // joinable ends the whole program.
    reader.detach();
    FAIL() << "the reader did not finish";
  }
  reader.join();
  EXPECT_EQ(*values, (std::vector<std::string>{"0", "1", "2"}));
  // The total depends on timing. If values 1 and 2 are taken without a wait between them, they
  // reach the threshold and the sum is 1 + 2 = 3. If the reader waits after value 1, that one goes
  // back alone, and value 2 may stay unreturned when the end is already queued, which leaves 2.
  EXPECT_GE(granted(), 2u);
  EXPECT_LE(granted(), 3u);
}

}  // namespace
}  // namespace trevik::cartridge_runtime
