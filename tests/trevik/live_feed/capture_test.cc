/*
 * Exercises capture::open, which picks a source for a live-feed reference, and the synthetic
 * source behind it. A synthetic feed runs two threads: a producer pushes numbered items into a
 * bounded ring, and a bridge moves them to the channel that the test drains. The producer does not
 * wait for the consumer, so a test that expects an exact list of items needs a ring large enough
 * for them or a pause between items. References outside the synthetic family must be refused with
 * an exact text and without starting a thread.
 */
#include "trevik/live_feed/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "feed_test_support.h"
#include "trevik/live_feed/synthetic_source.h"

namespace trevik {
namespace {

using testing::decode_all;
using testing::Delivered;
using testing::drain;
using testing::seqs_of;

// 2023-11-14T22:13:20.123456789Z on the wall clock.
constexpr uint64_t kStartUs = 1'700'000'000'123'456;

class CaptureTest : public ::testing::Test {
 protected:
  // The handles are closed first because a producer or bridge that is still waiting would keep
  // join_all from returning.
  void TearDown() override {
    for (const auto& handle : handles_) handle.close();
    threads_.join_all();
  }

  common::Result<OpenFeed, RuntimeError> open(std::string_view reference,
                                              std::string_view selector_json) {
    auto selector = LiveFeedSelector::parse(selector_json);
    EXPECT_TRUE(selector.ok());
    auto feed = capture::open(reference, selector.value(), overruns_, env_);
    // Keeps the handle of a feed that opened, so that TearDown can stop it even when the test
    // returns early.
    if (feed.ok()) handles_.push_back(feed->handle);
    return feed;
  }

  OpenFeed open_synthetic(std::string_view selector_json) {
    auto feed = open(capture::kSyntheticFamily, selector_json);
    EXPECT_TRUE(feed.ok()) << feed.error().to_string();
    return std::move(feed).value();
  }

  // Opens a synthetic feed and reads it to its end.
  std::vector<Delivered> read_synthetic(std::string_view selector_json) {
    OpenFeed feed = open_synthetic(selector_json);
    testing::Drained got = drain(feed.items);
    EXPECT_TRUE(got.ended);
    return decode_all(got.entries);
  }

  testing::FeedThreads threads_;
  // threads_ has to be declared before this member, because the initializer calls it.
  FeedEnv env_ = [this] {
    FeedEnv env = threads_.env();
    // Fixes the wall clock so that capture times can be compared exactly. The extra 789 ns must
    // disappear when the time is cut to whole microseconds, leaving kStartUs.
    env.wall_now = [] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(kStartUs * 1000 + 789));
    };
    return env;
  }();
  std::shared_ptr<OverrunCounter> overruns_ = std::make_shared<OverrunCounter>(0);
  std::vector<LiveFeedHandle> handles_;
};

TEST_F(CaptureTest, SyntheticDefaultsAreTenItemsOf32BytesTenMillisecondsApart) {
  OpenFeed feed = open_synthetic("");
  EXPECT_EQ(feed.description, (FeedDescription{{"feed", CborValue::text("synthetic")},
                                               {"interval_ms", CborValue::uint(10)}}));
  EXPECT_EQ(threads_.started(), 2);  // the producer and the bridge

  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  std::vector<Delivered> items = decode_all(got.entries);
  ASSERT_EQ(seqs_of(items), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (const Delivered& d : items) {
    EXPECT_EQ(d.payload, Bytes(32, static_cast<uint8_t>(d.seq)));
    EXPECT_EQ(d.pts_us, d.seq * 10'000);
    // The clock stands still in this test, yet capture times advance by 10,000 µs per item. They
    // are therefore the start time plus the item's presentation time, not a new clock reading:
    // item 9 has pts 90,000 and capture time kStartUs + 90,000.
    EXPECT_EQ(d.capture_ts_us, kStartUs + d.seq * 10'000);
    EXPECT_FALSE(d.gap.has_value());
  }
}

TEST_F(CaptureTest, SyntheticParameters) {
  struct Case {
    const char* params;  // "interval_ms": 0 and a ring that holds every item are added
    size_t items;
    size_t item_bytes;
  };
  // A size of 0 is raised to 1 byte, and sizes above 262,144 are cut to it. A negative number, a
  // string, a float such as 2.0 or a null is not an error: the parameter falls back to its default
  // of 10 items or 32 bytes.
  const std::vector<Case> cases = {
      {R"("items":0)", 0, 32},
      {R"("items":3,"item_bytes":0)", 3, 1},
      {R"("items":3,"item_bytes":5)", 3, 5},
      // A host-supplied payload size is bounded by the largest chunk.
      {R"("items":2,"item_bytes":18446744073709551615)", 2, 262'144},
      {R"("items":2,"item_bytes":262145)", 2, 262'144},
      {R"("items":-1,"item_bytes":"big")", 10, 32},
      {R"("items":2.0,"item_bytes":null)", 10, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // With no pause the producer can outrun the bridge, so the ring of 512 keeps items from being
    // dropped and the count exact.
    std::vector<Delivered> items =
        read_synthetic(std::string(R"({"params":{"interval_ms":0,"ring":512,)") + c.params + "}}");
    ASSERT_EQ(items.size(), c.items);
    for (const Delivered& d : items) {
      EXPECT_EQ(d.payload, Bytes(c.item_bytes, static_cast<uint8_t>(d.seq)));
      EXPECT_EQ(d.pts_us, 0u);  // no interval, no step
      EXPECT_EQ(d.capture_ts_us, kStartUs);
    }
    threads_.join_all();
  }
}

TEST_F(CaptureTest, SyntheticPayloadBytesWrapAfter255) {
  // The payload byte is the sequence number modulo 256, so item 256 starts again at 0 and item 299
  // gives 299 - 256 = 43. The ring holds all 300 items, which keeps the index in the list equal to
  // the sequence number.
  std::vector<Delivered> items =
      read_synthetic(R"({"params":{"items":300,"interval_ms":0,"item_bytes":2,"ring":300}})");
  ASSERT_EQ(items.size(), 300u);
  EXPECT_EQ(items[255].payload, (Bytes{255, 255}));
  EXPECT_EQ(items[256].payload, (Bytes{0, 0}));
  EXPECT_EQ(items[299].payload, (Bytes{43, 43}));
}

TEST_F(CaptureTest, SyntheticStopsAtMaxItems) {
  struct Case {
    const char* stop;
    std::vector<uint64_t> delivered;
  };
  // Each limit is below the default of 10 items, so it is the stop condition that ends the feed.
  // In the array form the values go by position, and the 1 in second place acts as max_items, so
  // only item 0 arrives.
  for (const Case& c : {Case{R"({"max_items":3})", {0, 1, 2}}, Case{R"({"max_items":0})", {}},
                        Case{R"([null,1])", {0}}}) {
    SCOPED_TRACE(c.stop);
    std::vector<Delivered> items =
        read_synthetic(std::string(R"({"params":{"interval_ms":0},"stop":)") + c.stop + "}");
    EXPECT_EQ(seqs_of(items), c.delivered);
    threads_.join_all();
  }
}

TEST_F(CaptureTest, SyntheticNeverWaitsForASlowConsumer) {
  // One-item ring, no pause: what the consumer misses is dropped and accounted for.
  OpenFeed feed = open_synthetic(R"({"params":{"items":200,"interval_ms":0,"ring":1}})");
  ASSERT_TRUE(threads_.wait_ended(1));  // the producer is done before anything is read
  testing::Drained got = drain(feed.items);
  ASSERT_TRUE(got.ended);
  std::vector<Delivered> items = decode_all(got.entries);
  ASSERT_FALSE(items.empty());
  // The ring drops its oldest item to make room, so the newest one survives however far the
  // consumer lags.
  EXPECT_EQ(items.back().seq, 199u);
  uint64_t dropped = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    // The sequence number expected next. If item 8 is followed by 199, `before` is 9 and `lost` is
    // 190, which the gap on item 199 must report.
    const uint64_t before = i == 0 ? 0 : items[i - 1].seq + 1;
    const uint64_t lost = items[i].seq - before;
    EXPECT_EQ(items[i].gap.has_value(), lost != 0) << "seq " << items[i].seq;
    if (items[i].gap) {
      EXPECT_EQ(items[i].gap->first, lost);
      EXPECT_EQ(items[i].gap->second, 0u);  // no interval: every pts is 0
    }
    dropped += lost;
  }
  // With nothing read until the producer ended, at most ten items can survive: 8 in the channel,
  // one held by the bridge and one in the ring.
  EXPECT_GT(dropped, 0u);
  // An item is either delivered or counted as dropped, and the shared overrun counter must agree
  // with the sum of the gaps.
  EXPECT_EQ(items.size() + dropped, 200u);
  EXPECT_EQ(overruns_->load(), dropped);
}

TEST_F(CaptureTest, CloseWakesAPausingProducer) {
  // An hour between items: closing must not leave the producer asleep.
  OpenFeed feed = open_synthetic(R"({"params":{"interval_ms":3600000}})");
  // The first item comes without a pause before it, so once it has arrived the producer is headed
  // into its hour-long wait.
  auto first = testing::next_entry(feed.items);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::decode(*first).seq, 0u);
  feed.handle.close();
  testing::Drained rest = drain(feed.items);
  EXPECT_TRUE(rest.ended);
  EXPECT_TRUE(rest.entries.empty());
  // Both threads must end, the producer as well as the bridge; a closed stream alone would not
  // show that the producer woke up.
  EXPECT_TRUE(threads_.wait_ended(2));
}

TEST_F(CaptureTest, AConsumerThatGoesAwayStopsTheSyntheticProducer) {
  OpenFeed feed =
      open_synthetic(R"({"params":{"items":18446744073709551615,"interval_ms":0,"ring":4}})");
  // The producer would practically never run out of items, so the stop has to travel back to it:
  // the bridge finds no receiver and stops the feed, and the producer's next push tells it to
  // quit.
  feed.items.close();
  EXPECT_TRUE(threads_.wait_ended(2));
}

TEST_F(CaptureTest, ReferencesOutsideTheSyntheticFamilyAreRefused) {
  const std::string device_tail =
      "' cannot be resolved here; run it through a capture-capable host or cartridge";
  const std::string not_family_tail =
      "' — it is not a known device family (microphone, webcam, synthetic)";
  // Builds the expected text from the URN parser's own error, so the table does not depend on the
  // parser's wording. A reference that does parse is a mistake in the table and is recorded as a
  // failure.
  auto invalid = [](std::string_view ref) {
    auto media = urn::MediaUrn::from_string(ref);
    if (media.ok()) {
      ADD_FAILURE() << ref << " is a media URN";
      return std::string();
    }
    return "Handler error: live-feed reference URN '" + std::string(ref) +
           "' is not a valid media URN: " + media.error().to_string();
  };
  struct Case {
    std::string reference;
    std::string error;
  };
  // Three kinds of refusal: a known device family that has no capture here, a valid media URN that
  // belongs to no known family, and text that is not a media URN at all.
  const std::vector<Case> cases = {
      {"media:audio;live;microphone",
       "Handler error: this build has no device capture (kestrane built without the 'capture' "
       "feature) — live reference 'media:audio;live;microphone" +
           device_tail},
      {"media:image;live;webcam;resolution=720p",
       "Handler error: this build has no device capture (kestrane built without the 'capture' "
       "feature) — live reference 'media:image;live;webcam;resolution=720p" +
           device_tail},
      {"media:live;camera",
       "Handler error: no capture backend exists for live reference 'media:live;camera" +
           not_family_tail},
      {"media:live",
       "Handler error: no capture backend exists for live reference 'media:live" + not_family_tail},
      {"cap:in=media:;out=media:", invalid("cap:in=media:;out=media:")},
      {"media:live;a=\"x", invalid("media:live;a=\"x")},
      {"nothing here", invalid("nothing here")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto feed = open(c.reference, R"({"device":"default"})");
    ASSERT_FALSE(feed.ok());
    EXPECT_TRUE(feed.error().is<RuntimeError::Handler>());
    EXPECT_EQ(feed.error().to_string(), c.error);
  }
  // The reference is checked before anything starts, so a refusal leaves no producer or bridge
  // behind.
  EXPECT_EQ(threads_.started(), 0);
}

TEST(CaptureFamilyTest, AReferenceBelongsToTheFamiliesItRefines) {
  struct Case {
    const char* reference;
    bool synthetic;
    bool microphone;
    bool webcam;
  };
  // A reference must carry all of a family's tags; their order and extra tags do not matter.
  // "media:synthetic;live;seed=3" is synthetic, while "media:audio;live" lacks the microphone tag
  // and belongs to none of the three.
  const std::vector<Case> cases = {
      {"media:live;synthetic", true, false, false},
      {"media:synthetic;live;seed=3", true, false, false},
      {"media:audio;live;microphone", false, true, false},
      {"media:audio;live;microphone;pcm", false, true, false},
      {"media:image;live;webcam", false, false, true},
      {"media:live", false, false, false},
      {"media:audio;live", false, false, false},
      {"media:live;camera", false, false, false},
      {"media:", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto reference = urn::MediaUrn::from_string(c.reference);
    ASSERT_TRUE(reference.ok());
    // The reference goes first and the family second. Swapped, a bare "media:live" would be tested
    // as if it were the family, and the more specific names would match it.
    EXPECT_EQ(capture::backend_for(*reference, capture::kSyntheticFamily), c.synthetic);
    EXPECT_EQ(capture::backend_for(*reference, capture::kMicrophoneFamily), c.microphone);
    EXPECT_EQ(capture::backend_for(*reference, capture::kWebcamFamily), c.webcam);
  }
}

}  // namespace
}  // namespace trevik
