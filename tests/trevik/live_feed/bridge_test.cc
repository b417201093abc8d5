#include "trevik/live_feed/bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feed_test_support.h"

namespace trevik {
namespace {

using testing::decode;
using testing::decode_all;
using testing::Delivered;
using testing::drain;
using testing::eventually;
using testing::seqs_of;

std::string overrun_error(uint64_t seq) {
  return "Protocol error: FEED_OVERRUN: capture ring full at item seq=" + std::to_string(seq) +
         " — the consumer's window lagged reality and the feed declared on_overrun=fail";
}

// A feed whose producer is the test itself: the source hands its sink over on opening and
// may push items before the bridge exists.
class BridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& handle : handles_) handle.close();
    threads_.join_all();
  }

  // Opens a feed with `selector_json`; `before_bridge` runs inside the source's open.
  OpenFeed open(std::string_view selector_json,
                std::function<void(LiveFeedSink&)> before_bridge = nullptr) {
    auto selector = LiveFeedSelector::parse(selector_json);
    EXPECT_TRUE(selector.ok());
    auto feed = bridge_feed(
        selector.value(), overruns_,
        [&](const LiveFeedSelector&, LiveFeedSink s,
            const FeedEnv&) -> common::Result<FeedDescription, RuntimeError> {
          sink_.emplace(std::move(s));
          if (before_bridge) before_bridge(*sink_);
          return FeedDescription{{"feed", CborValue::text("manual")}};
        },
        env_);
    EXPECT_TRUE(feed.ok());
    handles_.push_back(feed->handle);
    return std::move(feed).value();
  }

  LiveFeedSink& sink() { return *sink_; }

  // Pushes item `seq` (as numbered by the feed) with presentation time seq ms.
  bool push(uint64_t seq) { return push_at(sink(), seq, seq * 1000); }
  static bool push_at(LiveFeedSink& sink, uint64_t seq, uint64_t pts_us) {
    return sink.push(Bytes{static_cast<uint8_t>(seq)}, pts_us, 1'000'000 + pts_us);
  }

  // Pushes one item and waits until the bridge has taken it from the ring.
  void push_taken(uint64_t seq) {
    ASSERT_TRUE(push(seq));
    ASSERT_TRUE(eventually([&] { return sink().queued() == 0; }));
  }

  // Fills the channel (8 entries) and the bridge's hand with items 0..8, the consumer
  // reading nothing.
  void stall_bridge() {
    for (uint64_t seq = 0; seq <= kFeedChannelEntries; ++seq) push_taken(seq);
  }

  testing::ManualClock clock_;
  testing::FeedThreads threads_;
  FeedEnv env_ = [this] {
    FeedEnv env = threads_.env();
    env.monotonic_now = [this] { return clock_.now(); };
    return env;
  }();
  std::shared_ptr<OverrunCounter> overruns_ = std::make_shared<OverrunCounter>(0);
  std::optional<LiveFeedSink> sink_;
  std::vector<LiveFeedHandle> handles_;
};

TEST_F(BridgeTest, DeliversItemsInOrderWithTheirMeta) {
  OpenFeed feed = open("");
  EXPECT_EQ(feed.description.at("feed"), CborValue::text("manual"));
  EXPECT_EQ(threads_.started(), 1);  // the bridge; this source runs no thread of its own
  EXPECT_FALSE(feed.handle.stream_id().has_value());

  for (uint64_t seq = 0; seq < 3; ++seq) EXPECT_TRUE(push(seq));
  sink().finish();
  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  std::vector<Delivered> items = decode_all(got.entries);
  ASSERT_EQ(seqs_of(items), (std::vector<uint64_t>{0, 1, 2}));
  for (const Delivered& d : items) {
    EXPECT_EQ(d.payload, Bytes{static_cast<uint8_t>(d.seq)});
    EXPECT_EQ(d.pts_us, d.seq * 1000);
    EXPECT_EQ(d.capture_ts_us, 1'000'000 + d.seq * 1000);
    EXPECT_FALSE(d.gap.has_value());
    EXPECT_EQ(d.keys, (std::vector<std::string>{"capture_ts_us", "pts_us", "seq"}));
  }
  EXPECT_EQ(overruns_->load(), 0u);
}

TEST_F(BridgeTest, ASourceThatFailsToOpenStartsNothing) {
  auto selector = LiveFeedSelector::parse("");
  ASSERT_TRUE(selector.ok());
  auto feed = bridge_feed(
      selector.value(), overruns_,
      [](const LiveFeedSelector&, LiveFeedSink,
         const FeedEnv&) -> common::Result<FeedDescription, RuntimeError> {
        return common::err(RuntimeError::handler("no such device"));
      },
      env_);
  ASSERT_FALSE(feed.ok());
  EXPECT_EQ(feed.error().to_string(), "Handler error: no such device");
  EXPECT_EQ(threads_.started(), 0);
}

// Drop-oldest with a consumer that stops reading: the ring (2 items) overflows while the
// bridge waits with item 8 in hand, so items 9 and 10 are lost to 11 and 12.
TEST_F(BridgeTest, DropOldestReportsTheLossOnTheNextDeliveredItem) {
  struct Case {
    const char* name;
    uint64_t pts_of_11;
    uint64_t duration_us;  // pts of 11 minus pts of 8, 0 when negative
  };
  for (const Case& c : {Case{"rising", 11'000, 3'000}, Case{"falling", 2'000, 0}}) {
    SCOPED_TRACE(c.name);
    overruns_->store(5);  // the runtime's counter is shared, not reset per feed
    OpenFeed feed = open(R"({"params":{"ring":2}})");
    stall_bridge();
    EXPECT_TRUE(push(9));
    EXPECT_TRUE(push(10));
    EXPECT_TRUE(push_at(sink(), 11, c.pts_of_11));  // drops 9
    EXPECT_TRUE(push(12));                          // drops 10
    EXPECT_EQ(overruns_->load(), 7u);
    sink().finish();

    testing::Drained got = drain(feed.items);
    ASSERT_TRUE(got.ended);
    std::vector<Delivered> items = decode_all(got.entries);
    ASSERT_EQ(seqs_of(items), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12}));
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].seq == 11) {
        EXPECT_EQ(items[i].gap, std::make_pair(uint64_t{2}, c.duration_us));
        EXPECT_EQ(items[i].keys,
                  (std::vector<std::string>{"capture_ts_us", "gap", "pts_us", "seq"}));
      } else {
        EXPECT_FALSE(items[i].gap.has_value()) << "seq " << items[i].seq;
      }
    }
    threads_.join_all();
  }
}

TEST_F(BridgeTest, ALossBeforeTheFirstDeliveryHasNoDuration) {
  // "ring": 0 holds one item; the source pushes three before the bridge starts.
  OpenFeed feed = open(R"({"params":{"ring":0}})", [](LiveFeedSink& sink) {
    for (uint64_t seq = 0; seq < 3; ++seq) EXPECT_TRUE(push_at(sink, seq, 5000 + seq * 1000));
    sink.finish();
  });
  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.entries.size(), 1u);
  Delivered d = decode(got.entries[0]);
  EXPECT_EQ(d.seq, 2u);
  EXPECT_EQ(d.gap, std::make_pair(uint64_t{2}, uint64_t{0}));
  EXPECT_EQ(overruns_->load(), 2u);
}

// Fail with a consumer that stops reading: the channel holds 8, the bridge holds item 8,
// the ring holds 9 and 10; pushing 11 stores the error. The consumer then gets 0..8, the
// error and the end; 9 and 10 are never delivered.
TEST_F(BridgeTest, FailDeliversQueuedItemsThenTheOverrunThenTheEnd) {
  OpenFeed feed = open(R"({"params":{"ring":2},"on_overrun":"fail"})");
  stall_bridge();
  EXPECT_TRUE(push(9));
  EXPECT_TRUE(push(10));
  EXPECT_FALSE(push(11));
  EXPECT_TRUE(sink().stopped());
  EXPECT_FALSE(push(12));
  EXPECT_EQ(overruns_->load(), 0u);

  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.entries.size(), 10u);
  std::vector<FeedEntry> items(got.entries.begin(), got.entries.begin() + 9);
  EXPECT_EQ(seqs_of(decode_all(items)), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  const StreamError* error = std::get_if<StreamError>(&got.entries[9]);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->is<StreamError::Protocol>());
  EXPECT_EQ(error->to_string(), overrun_error(11));
}

TEST_F(BridgeTest, FailBeforeTheBridgeStartsDeliversOnlyTheError) {
  OpenFeed feed = open(R"({"params":{"ring":1},"on_overrun":"fail"})", [](LiveFeedSink& sink) {
    EXPECT_TRUE(push_at(sink, 0, 0));
    EXPECT_FALSE(push_at(sink, 1, 0));
    sink.finish();  // a producer finishes however it ended
  });
  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.entries.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StreamError>(got.entries[0]));
  EXPECT_EQ(std::get<StreamError>(got.entries[0]).to_string(), overrun_error(1));
}

TEST_F(BridgeTest, MaxItemsEndsTheFeedAfterThatManyItems) {
  struct Case {
    uint64_t max_items;
    std::vector<uint64_t> delivered;
  };
  for (const Case& c : {Case{3, {0, 1, 2}}, Case{1, {0}}, Case{0, {}}}) {
    SCOPED_TRACE(c.max_items);
    OpenFeed feed = open(R"({"stop":{"max_items":)" + std::to_string(c.max_items) + "}}");
    // The push that reaches the limit, and every push after it, says stop.
    for (uint64_t seq = 0; seq < c.max_items + 2; ++seq) {
      EXPECT_EQ(push(seq), seq + 1 < c.max_items) << "seq " << seq;
    }
    // No finish() from the producer: the limit itself ends the feed.
    testing::Drained got = drain(feed.items);
    ASSERT_TRUE(got.ended);
    EXPECT_EQ(seqs_of(decode_all(got.entries)), c.delivered);
    threads_.join_all();
  }
}

TEST_F(BridgeTest, MaxItemsZeroEndsTheFeedEvenWithoutAPush) {
  OpenFeed feed = open(R"({"stop":{"max_items":0}})");
  testing::Drained got = drain(feed.items);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.entries.empty());
}

TEST_F(BridgeTest, DurationZeroEndsAtTheFirstLookAfterDeliveringTheRing) {
  OpenFeed feed = open(R"({"stop":{"duration_ms":0}})", [](LiveFeedSink& sink) {
    for (uint64_t seq = 0; seq < 3; ++seq) EXPECT_TRUE(push_at(sink, seq, seq));
  });
  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(seqs_of(decode_all(got.entries)), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(sink().stopped());
  EXPECT_FALSE(push(3));
}

TEST_F(BridgeTest, DurationEndsTheFeedOnceTheDeadlinePasses) {
  OpenFeed feed = open(R"({"stop":{"duration_ms":1000}})");
  EXPECT_TRUE(push(0));
  auto first = testing::next_entry(feed.items);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(decode(*first).seq, 0u);

  clock_.advance(std::chrono::milliseconds(999));
  // A few of the bridge's 50 ms turns pass without the feed ending.
  EXPECT_EQ(feed.items.recv_for(std::chrono::milliseconds(120)).status,
            common::RecvStatus::kTimeout);
  EXPECT_FALSE(sink().stopped());

  clock_.advance(std::chrono::milliseconds(1));
  testing::Drained got = drain(feed.items);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.entries.empty());
  EXPECT_TRUE(sink().stopped());
  EXPECT_FALSE(push(1));
}

TEST_F(BridgeTest, ADurationBeyondTheClockNeverEndsTheFeed) {
  OpenFeed feed = open(R"({"stop":{"duration_ms":18446744073709551615}})");
  EXPECT_TRUE(push(0));
  auto first = testing::next_entry(feed.items);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(decode(*first).seq, 0u);
  EXPECT_EQ(feed.items.recv_for(std::chrono::milliseconds(120)).status,
            common::RecvStatus::kTimeout);
  EXPECT_TRUE(push(1));
  feed.handle.close();
  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(seqs_of(decode_all(got.entries)), (std::vector<uint64_t>{1}));
}

TEST_F(BridgeTest, CloseWakesTheBridgeWhichDeliversWhatRemains) {
  OpenFeed feed = open(R"({"params":{"ring":4}})");
  LiveFeedHandle handle = feed.handle.for_stream("arg-1");
  EXPECT_EQ(handle.stream_id(), "arg-1");
  EXPECT_EQ(handle.for_stream("arg-2").stream_id(), "arg-2");

  // The bridge is stalled with 0..8; 9 and 10 wait in the ring when the feed is closed.
  stall_bridge();
  EXPECT_TRUE(push(9));
  EXPECT_TRUE(push(10));
  handle.close();
  handle.close();  // idempotent
  EXPECT_TRUE(sink().stopped());
  EXPECT_FALSE(push(11));

  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(seqs_of(decode_all(got.entries)),
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(BridgeTest, CloseWhileTheBridgeWaitsForItemsEndsTheStream) {
  OpenFeed feed = open("");
  EXPECT_EQ(feed.items.recv_for(std::chrono::milliseconds(60)).status,
            common::RecvStatus::kTimeout);
  feed.handle.close();
  testing::Drained got = drain(feed.items);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(got.entries.empty());
}

TEST_F(BridgeTest, AConsumerThatGoesAwayStopsTheProducer) {
  OpenFeed feed = open("");
  feed.items.close();
  // The next delivery finds no receiver and stops the feed (possibly before this push
  // returns, so its answer is either).
  push(0);
  ASSERT_TRUE(eventually([&] { return sink().stopped(); }));
  EXPECT_FALSE(push(1));
  EXPECT_TRUE(threads_.wait_ended(1));
}

}  // namespace
}  // namespace trevik
