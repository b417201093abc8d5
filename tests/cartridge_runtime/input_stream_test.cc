/*
 * Checks how input reaches a request's reader: items sent into a channel come out of an
 * InputStream, streams come out of an InputPackage, and collecting the package gives byte buffers
 * that are then looked up by media URN. The fixtures keep the sending half of each channel, so a
 * test queues its items, drops the sender to mark the end, and reads; without that drop a read to
 * the end would block. The credit tests use the same path with flow control, where reading sends
 * CREDIT frames to a recording sender and a producer thread waits for them.
 */
#include "trevik/cartridge_runtime/input_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/contexts.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/input_package.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/cartridge_runtime/sequence_item.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::eventually;
using testing::RecordingFrameSender;

InputItem value_item(CborValue v) { return InputValue{std::move(v), std::nullopt}; }

// A stream over a fresh unbounded channel; the test keeps the sending end.
struct StreamFixture {
  // Optional so that end() can destroy the sender, which is how the receiving side learns that no
  // more items will come.
  std::optional<common::Sender<InputItem>> tx;
  std::optional<InputStream> stream;

  // Built with no grant emitter and unbounded set to false, so reading sends no credit and the
  // stream may be collected whole.
  explicit StreamFixture(std::string media = "media:", std::optional<Meta> meta = std::nullopt) {
    auto [sender, receiver] = common::make_channel<InputItem>();
    tx.emplace(std::move(sender));
    stream.emplace(InputStream{std::move(media), std::move(meta),
                               InputRx::unbounded(std::move(receiver)), std::nullopt, false});
  }
  void push(CborValue v) { ASSERT_FALSE(tx->send(value_item(std::move(v))).has_value()); }
  void push_error(StreamError e) { ASSERT_FALSE(tx->send(InputItem(common::err(e))).has_value()); }
  void end() { tx.reset(); }
  InputStream take() { return std::move(*stream); }
};

// A package over a fresh channel of streams.
struct PackageFixture {
  std::optional<common::Sender<StreamResult>> tx;
  std::optional<InputPackage> package;

  PackageFixture() {
    auto [sender, receiver] = common::make_channel<StreamResult>();
    tx.emplace(std::move(sender));
    package.emplace(std::move(receiver));
  }
  void add(InputStream s) { ASSERT_FALSE(tx->send(StreamResult(std::move(s))).has_value()); }
  void add_error(StreamError e) {
    ASSERT_FALSE(tx->send(StreamResult(common::err(e))).has_value());
  }
  void end() { tx.reset(); }
};

ResponseOutputs quiet_outputs() {
  return ResponseOutputs{
      "cap:effect=none", {*urn::MediaUrn::from_string("media:"), OutputStream::discarding()}, {}};
}

TEST(RequestTest, InputIsTakenOnce) {
  PackageFixture input;
  input.end();
  Request request(quiet_outputs(), nullptr, std::make_shared<LivePolicy>(),
                  std::move(*input.package));
  auto first = request.take_input();
  ASSERT_TRUE(first.ok());
  auto second = request.take_input();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), "Handler error: Input already consumed");
}

TEST(RequestTest, WetContextNamesTheRequestTypeOnAMismatch) {
  ops::WetContext wet;
  wet.insert_arc("request", std::make_shared<int>(1));
  auto got = wet.get_required<Request>("request");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(),
            "Context error: Type mismatch for wet context reference 'request': expected type "
            "'kestrane::trevik::cartridge_runtime::Request', but found a different type");
}

TEST(CollectStreamsTest, ItemsBecomeBytesByKind) {
  struct Case {
    const char* name;
    std::vector<CborValue> items;
    Bytes expected;
  };
  // Text and byte strings contribute their raw payload, and other values their CBOR encoding: the
  // array [1, 2] becomes 82 01 02, while the text abc loses its 63 head and is just three bytes.
  const Case cases[] = {
      {"text", {CborValue::text("abc")}, {0x61, 0x62, 0x63}},
      {"bytes", {CborValue::bytes({0x00, 0xFF})}, {0x00, 0xFF}},
      {"integer", {CborValue::uint(1)}, {0x01}},
      {"array", {CborValue::array({CborValue::uint(1), CborValue::uint(2)})}, {0x82, 0x01, 0x02}},
      {"map",
       {CborValue::map({{CborValue::text("a"), CborValue::boolean(false)}})},
       {0xA1, 0x61, 0x61, 0xF4}},
      {"null and negative", {CborValue::null(), CborValue::sint(-1)}, {0xF6, 0x20}},
      {"concatenated in order",
       {CborValue::text("a"), CborValue::bytes({0x02}), CborValue::uint(3)},
       {0x61, 0x02, 0x03}},
      {"no items", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture s("media:x", Meta{{"k", CborValue::uint(9)}});
    for (const CborValue& v : c.items) s.push(v);
    s.end();
    PackageFixture p;
    p.add(s.take());
    p.end();
    auto collected = std::move(*p.package).collect_streams();
    ASSERT_TRUE(collected.ok()) << collected.error();
    ASSERT_EQ(collected->size(), 1u);
    EXPECT_EQ((*collected)[0].data, c.expected);
    EXPECT_EQ((*collected)[0].media_urn, "media:x");
    EXPECT_EQ((*collected)[0].meta, (Meta{{"k", CborValue::uint(9)}}));
  }
}

TEST(CollectStreamsTest, StreamsInDeliveryOrderAndNoneIsAnEmptyList) {
  PackageFixture empty;
  empty.end();
  auto none = std::move(*empty.package).collect_streams();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  PackageFixture p;
  for (const char* media : {"media:a", "media:b"}) {
    // The fixture and its sender go away at the end of each pass, but the stream has been moved
    // into the package by then and its queued item stays readable.
    StreamFixture s(media);
    s.push(CborValue::text(media));
    s.end();
    p.add(s.take());
  }
  p.end();
  auto both = std::move(*p.package).collect_streams();
  ASSERT_TRUE(both.ok());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].media_urn, "media:a");
  EXPECT_EQ((*both)[1].data, (Bytes{'m', 'e', 'd', 'i', 'a', ':', 'b'}));
}

TEST(CollectStreamsTest, UnboundedStreamIsRefusedEvenWhenItWouldEnd) {
  StreamFixture s;
  s.push(CborValue::uint(1));
  s.end();
  InputStream stream = s.take();
  // The sender is already gone, so collecting would finish; the refusal must therefore come from
  // this flag and not from the state of the channel.
  stream.unbounded = true;
  PackageFixture p;
  p.add(std::move(stream));
  p.end();
  auto collected = std::move(*p.package).collect_streams();
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error(),
            StreamError::protocol("collect_bytes refused: stream is unbounded (no length promise) "
                                  "— consume incrementally with recv() (L16)"));
}

TEST(CollectStreamsTest, FirstErrorWins) {
  // Inside a stream, after some items.
  StreamFixture s;
  s.push(CborValue::uint(1));
  s.push_error(StreamError::abandoned());
  PackageFixture p;
  p.add(s.take());
  // Neither the stream nor the package has been ended here, so returning at all shows that
  // collecting stops at the error instead of waiting for the rest. The item before it is not
  // handed over.
  auto in_stream = std::move(*p.package).collect_streams();
  ASSERT_FALSE(in_stream.ok());
  EXPECT_EQ(in_stream.error(), StreamError::abandoned());

  // On the package, after a good stream.
  StreamFixture good;
  good.end();
  PackageFixture q;
  q.add(good.take());
  q.add_error(StreamError::remote("BAD", AttributionClass::Input, "no", std::nullopt));
  auto on_package = std::move(*q.package).collect_streams();
  ASSERT_FALSE(on_package.ok());
  EXPECT_EQ(on_package.error().to_string(), "Remote error [BAD]: no");
}

TEST(InputRxTest, EmptyIsNotDisconnected) {
  StreamFixture s;
  InputStream stream = s.take();
  // The sender is alive, so a dry channel means wait and try again; only after end() does the same
  // call report Disconnected.
  EXPECT_EQ(stream.rx.try_recv().status, InputRx::TryStatus::Empty);
  s.push(CborValue::uint(4));
  InputRx::Try got = stream.rx.try_recv();
  ASSERT_EQ(got.status, InputRx::TryStatus::Item);
  EXPECT_EQ(got.item->value().value, CborValue::uint(4));
  EXPECT_EQ(stream.rx.try_recv().status, InputRx::TryStatus::Empty);
  s.end();
  EXPECT_EQ(stream.rx.try_recv().status, InputRx::TryStatus::Disconnected);
  EXPECT_FALSE(stream.rx.recv().has_value());

  // recv_data: nothing at the end, also after waiting.
  StreamFixture w;
  InputStream waiting = w.take();
  std::thread ender([&] { w.end(); });
  auto end = waiting.recv_data();
  ender.join();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(SequenceItemTest, DecodesOneItemOrWaitsOrFails) {
  struct Case {
    const char* name;
    Bytes buffer;
    std::optional<CborValue> value;  // absent: nothing yet
    size_t consumed;
    bool error;
  };
  // Input that more bytes could complete gives no value and no error: 82 01 announces two elements
  // and holds one. FF and 1C are errors because no later byte can make them valid: a break outside
  // an indefinite-length item, and a reserved head. In 82 01 02 03 the array takes three bytes and
  // the last one stays.
  const Case cases[] = {
      {"one of two", {0x01, 0x02}, CborValue::uint(1), 1, false},
      {"whole array",
       {0x82, 0x01, 0x02, 0x03},
       CborValue::array({CborValue::uint(1), CborValue::uint(2)}),
       3,
       false},
      {"array missing an element", {0x82, 0x01}, std::nullopt, 0, false},
      {"text cut short", {0x63, 0x61, 0x62}, std::nullopt, 0, false},
      {"empty buffer", {}, std::nullopt, 0, false},
      {"stray break", {0xFF}, std::nullopt, 0, true},
      {"reserved head", {0x1C}, std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = try_decode_sequence_item(c.buffer);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is<StreamError::Decode>());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    if (!c.value) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->value, *c.value);
    EXPECT_EQ((*got)->consumed, c.consumed);
  }
}

TEST(SequenceItemTest, NestingBeyond256LevelsIsMalformedNotIncomplete) {
  // 81 opens an array of one element, so 256 of them followed by 01 is a complete integer inside
  // 256 arrays. One more level is refused although its bytes are complete too.
  Bytes deep(256, 0x81);
  deep.push_back(0x01);
  auto ok = try_decode_sequence_item(deep);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->has_value());

  Bytes too_deep(257, 0x81);
  too_deep.push_back(0x01);
  auto refused = try_decode_sequence_item(too_deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<StreamError::Decode>());
}

// Receive credit end to end: a producer that sends only while it holds credit,
// and learns of new credit from the CREDIT frames the consumer's reads send.
class CreditedStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr uint64_t kInitialCredit = 4;
  // Ten times the initial window, so the producer can finish only if reading gives back at least
  // 36 credits.
  static constexpr int kItems = 40;

  CreditedStreamTest() {
    auto [tx, rx] = common::make_channel<InputItem>();
    tx_.emplace(std::move(tx));
    // The last argument selects the direction named in the CREDIT frames: false gives request
    // here, and true gives response in the InputGrantEmitter test below.
    InputGrantEmitter grant{"stream-1", MessageId::uint(11), MessageId::uint(12), sender_, window_,
                            false};
    stream_.emplace(
        InputStream{"media:", std::nullopt, InputRx::unbounded(std::move(rx)), grant, false});
  }

  uint64_t granted() const {
    uint64_t sum = 0;
    for (const Frame& f : sender_->of_type(FrameType::Credit)) sum += *f.credit;
    return sum;
  }

  // Sends kItems items, each only once credit allows it, then ends the stream.
  void produce() {
    for (int i = 0; i < kItems; ++i) {
      // By now i items have gone out, and the next may go only while the total credit is larger.
      // Item 4 has to wait: 4 + 0 > 4 is false until a first credit arrives.
      if (!eventually([&] { return kInitialCredit + granted() > static_cast<uint64_t>(i); })) {
        // A timeout still falls through to the reset below, so the reading thread sees the end and
        // the test fails instead of hanging.
        stalled_ = true;
        break;
      }
      // Counted before the send, since the reader may consume the item as soon as it is queued and
      // would then return credit for an arrival the window has not seen.
      if (window_->arrive()) overrun_ = true;
      (void)tx_->send(value_item(CborValue::uint(i % 24)));  // one byte each
    }
    tx_.reset();
  }

  std::shared_ptr<RecordingFrameSender> sender_ = std::make_shared<RecordingFrameSender>();
  std::shared_ptr<CreditWindow> window_ = std::make_shared<CreditWindow>(kInitialCredit);
  std::optional<common::Sender<InputItem>> tx_;
  std::optional<InputStream> stream_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> overrun_{false};
};

TEST_P(CreditedStreamTest, ReadingReturnsCreditSoTheWholeStreamArrives) {
  const bool collect = GetParam();
  std::thread producer([&] { produce(); });
  Bytes got;
  if (collect) {
    auto bytes = stream_->collect_bytes();
    ASSERT_TRUE(bytes.ok());
    got = *bytes;
  } else {
    for (;;) {
      auto item = stream_->recv_data();
      ASSERT_TRUE(item.ok());
      if (!item->has_value()) break;
      // Values stay below 24, where the CBOR encoding is the single byte of the value itself, so
      // this branch and collect_bytes give the same bytes.
      got.push_back(static_cast<uint8_t>(*(*item)->as_integer()->to_u64()));
    }
  }
  producer.join();
  EXPECT_FALSE(stalled_);
  EXPECT_FALSE(overrun_);
  ASSERT_EQ(got.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i % 24);
  for (const Frame& f : sender_->of_type(FrameType::Credit)) {
    EXPECT_EQ(f.id, MessageId::uint(11));
    EXPECT_EQ(f.routing_id, MessageId::uint(12));
    EXPECT_EQ(f.stream_id, "stream-1");
    EXPECT_EQ(*f.meta_value("credit_dir"), CborValue::text("request"));
  }
}

// Bool() runs the test with false, reading item by item, and with true, collecting in one call.
INSTANTIATE_TEST_SUITE_P(RecvDataAndCollect, CreditedStreamTest, ::testing::Bool());

TEST_F(CreditedStreamTest, ConsumedGrantsInBatchesAndWaitingFlushesTheRest) {
  // Threshold of a window of 4 is 2: the second consumed item sends 2.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(window_->arrive() == false);
    (void)tx_->send(value_item(CborValue::uint(i)));
  }
  ASSERT_TRUE(stream_->recv_data().ok());
  EXPECT_EQ(granted(), 0u);
  ASSERT_TRUE(stream_->recv_data().ok());
  EXPECT_EQ(granted(), 2u);
  ASSERT_TRUE(stream_->recv_data().ok());
  EXPECT_EQ(granted(), 2u);

  // The channel is dry: before blocking, the reader gives back what it holds.
  std::optional<common::Result<std::optional<CborValue>, StreamError>> last;
  std::thread reader([&] { last = stream_->recv_data(); });
  // The sender is still open at this point, so the third credit can only come from the reader
  // about to block, not from the end of the stream.
  ASSERT_TRUE(eventually([&] { return granted() == 3; }));
  tx_.reset();
  reader.join();
  ASSERT_TRUE(last->ok());
  EXPECT_FALSE((*last)->has_value());
}

TEST_F(CreditedStreamTest, AnErrorItemReturnsNoCredit) {
  // The arrival is counted as for a value, so the absence of a CREDIT frame comes from the item
  // being an error.
  ASSERT_FALSE(window_->arrive());
  (void)tx_->send(InputItem(common::err(StreamError::closed())));
  auto got = stream_->recv_data();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Stream closed");
  EXPECT_EQ(sender_->count(FrameType::Credit), 0u);
}

TEST(InputGrantEmitterTest, SiblingsShareTheWindowAndContinuedAlwaysGrantsOne) {
  auto sender = std::make_shared<RecordingFrameSender>();
  auto window = std::make_shared<CreditWindow>(8);
  InputGrantEmitter consumer{"s", MessageId::uint(1), std::nullopt, sender, window, true};
  InputGrantEmitter demux = consumer.fragment_sibling();
  EXPECT_EQ(demux.window, consumer.window);

  ASSERT_FALSE(window->arrive());
  ASSERT_FALSE(window->arrive());
  demux.continued();
  consumer.consumed();
  // consumed() may hold its credit until a batch is full, so flush() sends it before the total is
  // taken.
  consumer.flush();
  std::vector<Frame> credits = sender->of_type(FrameType::Credit);
  ASSERT_GE(credits.size(), 1u);
  EXPECT_EQ(credits[0].credit, 1u);
  EXPECT_EQ(*credits[0].meta_value("credit_dir"), CborValue::text("response"));
  EXPECT_FALSE(credits[0].routing_id.has_value());
  uint64_t total = 0;
  for (const Frame& f : credits) total += *f.credit;
  EXPECT_EQ(total, 2u);  // both arrivals given back, once each

  // A refused CREDIT is dropped without a report.
  sender->refuse_with(RuntimeError::handler("closed"));
  demux.send(5);
}

TEST(FindStreamTest, FirstEquivalentStreamWins) {
  // The unparsable entry comes first so that the search has to step over it. Tag order does not
  // matter, so both image entries match and the earlier one, holding 1, is returned.
  std::vector<CollectedStream> streams = {
      {"not a urn", {9}, std::nullopt},
      {"media:image;png", {1}, std::nullopt},
      {"media:png;image", {2}, std::nullopt},
      {"media:text", {3}, std::nullopt},
  };
  const Bytes* png = find_stream(streams, "media:png;image");
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(*png, Bytes{1});
  EXPECT_EQ(find_stream(streams, "media:audio"), nullptr);
  // The list holds this exact text, yet nothing matches, because the comparison is between parsed
  // URNs and not strings.
  EXPECT_EQ(find_stream(streams, "not a urn"), nullptr);

  auto text = require_stream(streams, "media:text");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(**text, Bytes{3});
  auto missing = require_stream(streams, "not a urn");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), StreamError::protocol("Missing required arg: not a urn"));
}

}  // namespace
}  // namespace trevik::cartridge_runtime
