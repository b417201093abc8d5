// LiveFeedContext: which media a live-feed argument is delivered as, its refusals, and an open
// synthetic feed read as an input stream; LiveFeedList: closing a request's feeds.
#include "trevik/cartridge_runtime/live_feed_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cap/standard/caps.h"
#include "cartridge_runtime/cli_test_util.h"
#include "cartridge_runtime/test_caps.h"
#include "trevik/live_feed/feed_test_support.h"

namespace trevik::cartridge_runtime {
namespace {

using cap::ArgSource;
using testing::bytes_of;
using testing::make_arg;
using testing::make_cap;
using testing::manifest_with;
using trevik::testing::FeedThreads;
using trevik::testing::kPatience;

constexpr std::string_view kWatch = R"(cap:in="media:feed-frames";op=watch;out="media:textable")";
constexpr std::string_view kLook = R"(cap:in="media:image";op=look;out="media:textable")";
constexpr std::string_view kListen = R"(cap:in="media:audio";op=listen;out="media:textable")";
constexpr std::string_view kElsewhere =
    R"(cap:in="media:feed-frames";op=elsewhere;out="media:textable")";

std::string canonical(std::string_view cap_urn) { return testing::cap_urn(cap_urn).to_string(); }

// The served cap's main input: a sequence of `media` piped in as `media`.
cap::CapArg main_input(std::string media, bool is_sequence = true) {
  return make_arg(media, true, {ArgSource::from_stdin(media)}, is_sequence);
}

// Reads a stream to its end without ever blocking for longer than kPatience in all.
struct Read {
  std::vector<InputItem> items;
  bool ended = false;
};
Read read_to_end(InputStream& stream) {
  Read out;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    InputRx::Try got = stream.rx.try_recv();
    if (got.status == InputRx::TryStatus::Disconnected) {
      out.ended = true;
      return out;
    }
    if (got.status == InputRx::TryStatus::Item) {
      out.items.push_back(std::move(*got.item));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return out;
}

// Waits (bounded) for `count` more items of a stream.
std::vector<InputItem> read_some(InputStream& stream, size_t count) {
  std::vector<InputItem> out;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    InputRx::Try got = stream.rx.try_recv();
    if (got.status == InputRx::TryStatus::Item) {
      out.push_back(std::move(*got.item));
    } else if (got.status == InputRx::TryStatus::Disconnected) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return out;
}

uint64_t meta_u64(const InputItem& item, const std::string& key) {
  EXPECT_TRUE(item.ok());
  if (!item.ok() || !item->meta) return UINT64_MAX;
  auto found = item->meta->find(key);
  if (found == item->meta->end() || found->second.as_integer() == nullptr) return UINT64_MAX;
  return found->second.as_integer()->to_u64().value_or(UINT64_MAX);
}

class LiveFeedContextTest : public ::testing::Test {
 protected:
  void TearDown() override {
    feeds_->close_all();
    threads_.join_all();
  }

  LiveFeedContext context(std::string_view cap_urn, std::optional<CapManifest> manifest) {
    auto ctx =
        LiveFeedContext::create(cap_urn, std::move(manifest), overruns_, feeds_, threads_.env());
    EXPECT_TRUE(ctx.ok()) << ctx.error().to_string();
    return std::move(ctx).value();
  }

  // A context for kWatch, whose main input takes a sequence of feed frames.
  LiveFeedContext watch_context() {
    return context(kWatch, manifest_with({make_cap(kWatch, {main_input("media:feed-frames")})}));
  }

  InputStream open(const LiveFeedContext& ctx, std::string_view stream_id,
                   std::string_view selector) {
    auto stream = ctx.resolve(stream_id, "media:live;synthetic", bytes_of(selector));
    EXPECT_TRUE(stream.ok()) << stream.error().to_string();
    return std::move(stream).value();
  }

  FeedThreads threads_;
  std::shared_ptr<OverrunCounter> overruns_ = std::make_shared<OverrunCounter>(0);
  std::shared_ptr<LiveFeedList> feeds_ = std::make_shared<LiveFeedList>();
};

TEST_F(LiveFeedContextTest, CreateKeepsTheCanonicalCapUrnAndRefusesABadOne) {
  // Tags out of order: the context matches the manifest by canonical text.
  LiveFeedContext ctx =
      context(R"(cap:op=watch;out="media:textable";in="media:feed-frames")", std::nullopt);
  EXPECT_EQ(ctx.cap_urn(), canonical(kWatch));

  auto bad = LiveFeedContext::create("not a cap", std::nullopt, overruns_, feeds_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().rfind(
                "Handler error: live-feed context: cap URN 'not a cap' does not parse: ", 0),
            0u)
      << bad.error().to_string();
}

TEST_F(LiveFeedContextTest, IsLiveFeedWhenTheLiveMarkerIsPresent) {
  LiveFeedContext ctx = context(kWatch, std::nullopt);
  struct Case {
    const char* media_urn;
    bool live;
  };
  for (const Case& c : std::vector<Case>{
           {"media:live;synthetic", true},
           {"media:synthetic;live", true},
           {"media:live=*;webcam", true},
           {"media:audio;live;microphone", true},
           {"media:image;video-frame", false},
           {"media:live=yes;synthetic", false},  // a value, not the marker
           {"media:", false},
           {"cap:live", false},  // not a media URN
           {"not a urn", false},
           {"", false},
       }) {
    EXPECT_EQ(ctx.is_live_feed(c.media_urn), c.live) << c.media_urn;
  }
}

// Every refusal of resolve(), with its exact text. A refusal opens and files nothing.
TEST_F(LiveFeedContextTest, RefusalTable) {
  const cap::Cap watch = make_cap(kWatch, {main_input("media:feed-frames")});
  struct Case {
    const char* name;
    std::optional<CapManifest> manifest;
    std::string_view cap_urn;
    const char* reference;
    const char* selector;
    std::string expected;
  };
  const std::string watch_urn = canonical(kWatch);
  const std::vector<Case> cases = {
      {"reference is not a URN", manifest_with({watch}), kWatch, "live synthetic", "",
       "invalid live-feed reference URN: Tagged URN must have a prefix followed by ':'"},
      {"reference is not a media URN", manifest_with({watch}), kWatch, "cap:live;synthetic", "",
       "invalid live-feed reference URN: invalid media URN prefix: expected 'media', got 'cap'"},
      {"named arg without stdin source",
       manifest_with({make_cap(kWatch, {main_input("media:feed-frames"),
                                        make_arg("media:live;synthetic", false,
                                                 {ArgSource::from_cli_flag("--feed")}, true)})}),
       kWatch, "media:synthetic;live", "",
       "live-feed arg 'media:live;synthetic' on cap '" + watch_urn +
           "' declares no stdin source — a live reference must resolve to piped content (13.2 "
           "§Reference Media)"},
      {"no manifest", std::nullopt, kWatch, "media:live;synthetic", "",
       "cap '" + watch_urn +
           "' declares no arg matching live-feed reference 'media:live;synthetic' and no "
           "stdin-sourced main input to resolve it against"},
      {"cap not in the manifest", manifest_with({watch}), kElsewhere, "media:live;synthetic", "",
       "cap '" + canonical(kElsewhere) +
           "' declares no arg matching live-feed reference 'media:live;synthetic' and no "
           "stdin-sourced main input to resolve it against"},
      {"no main input",
       manifest_with({make_cap(
           kWatch, {make_arg("media:feed-frames", true, {ArgSource::from_position(0)}, true)})}),
       kWatch, "media:live;synthetic", "",
       "cap '" + watch_urn +
           "' declares no arg matching live-feed reference 'media:live;synthetic' and no "
           "stdin-sourced main input to resolve it against"},
      {"no known device family", manifest_with({watch}), kWatch, "media:live;thermometer", "",
       "live reference 'media:live;thermometer' is not a known device family — no capture "
       "backend exists for it (13.2 §Reference Media)"},
      {"microphone on a cap that wants images",
       manifest_with({make_cap(kLook, {main_input("media:image")})}), kLook,
       "media:microphone;live;audio", "",
       "live-feed reference 'media:microphone;live;audio' delivers 'media:audio;audio-frames;pcm' "
       "which does not conform to cap '" +
           canonical(kLook) +
           "' main input 'media:image' — this machine cannot consume that device"},
      {"main input that is not a media URN",
       manifest_with({make_cap(
           kWatch,
           {make_arg("media:a=\"", true, {ArgSource::from_stdin("media:feed-frames")}, true)})}),
       kWatch, "media:live;synthetic", "",
       "main input urn 'media:a=\"' on cap '" + watch_urn +
           "' is not a valid media URN: failed to parse media URN: Unterminated quote at position "
           "3"},
      {"named arg that is not a sequence",
       manifest_with(
           {make_cap(kWatch, {main_input("media:feed-frames"),
                              make_arg("media:live;synthetic", false,
                                       {ArgSource::from_stdin("media:feed-frames")}, false)})}),
       kWatch, "media:live;synthetic", "",
       "live-feed arg 'media:live;synthetic' on cap '" + watch_urn +
           "' must declare is_sequence=true — a live feed is an unbounded SEQUENCE of items"},
      {"main input that is not a sequence",
       manifest_with({make_cap(kWatch, {main_input("media:feed-frames", false)})}), kWatch,
       "media:live;synthetic", "",
       "live-feed arg 'media:feed-frames' on cap '" + watch_urn +
           "' must declare is_sequence=true — a live feed is an unbounded SEQUENCE of items"},
      {"bad selector", manifest_with({watch}), kWatch, "media:live;synthetic", R"({"stop": 5})",
       "Handler error: live-feed selector is not a valid selector record: invalid type: integer "
       "`5`, expected struct LiveFeedStop at line 1 column 10 (value: {\"stop\": 5})"},
      {"device capture refused", manifest_with({make_cap(kListen, {main_input("media:audio")})}),
       kListen, "media:audio;live;microphone", "",
       "Handler error: this build has no device capture (kestrane built without the 'capture' "
       "feature) — live reference 'media:audio;live;microphone' cannot be resolved here; run it "
       "through a capture-capable host or cartridge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFeedContext ctx = context(c.cap_urn, c.manifest);
    auto got = ctx.resolve("s1", c.reference, bytes_of(c.selector));
    ASSERT_FALSE(got.ok());
    const StreamError::Protocol* protocol = got.error().get<StreamError::Protocol>();
    ASSERT_NE(protocol, nullptr) << got.error().debug_string();
    EXPECT_EQ(protocol->text, c.expected);
    EXPECT_EQ(got.error().to_string(), "Protocol error: " + c.expected);
  }
  EXPECT_EQ(feeds_->size(), 0u);
  EXPECT_EQ(threads_.started(), 0);
}

TEST_F(LiveFeedContextTest, ResolutionOrder) {
  struct Case {
    const char* name;
    std::vector<cap::CapArg> args;
    const char* reference;
    const char* delivered;
  };
  const std::vector<Case> cases = {
      // An argument that names the reference wins over the main input, and is found by
      // equivalence (tag order does not matter); its first stdin source names the media.
      {"named arg first",
       {make_arg("media:a=\"", false, {ArgSource::from_stdin("media:skipped")}, true),
        main_input("media:feed-frames"),
        make_arg("media:synthetic;live", false,
                 {ArgSource::from_position(1), ArgSource::from_stdin("media:feed-frames;tiles"),
                  ArgSource::from_stdin("media:second")},
                 true)},
       "media:live;synthetic",
       "media:feed-frames;tiles"},
      // No argument names it: the device family's content, which the main input takes.
      {"main input",
       {main_input("media:feed-frames")},
       "media:live;synthetic",
       "media:feed-frames"},
      // A main input that accepts more than the content takes it too.
      {"main input wider than the content",
       {make_arg("media:", true, {ArgSource::from_stdin("media:feed-frames")}, true)},
       "media:live;synthetic",
       "media:feed-frames"},
      // A reference of several families is taken as the first in order: synthetic.
      {"synthetic before microphone",
       {main_input("media:feed-frames")},
       "media:audio;live;microphone;synthetic",
       "media:feed-frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFeedContext ctx = context(kWatch, manifest_with({make_cap(kWatch, c.args)}));
    auto stream = ctx.resolve("s1", c.reference, bytes_of(R"({"params":{"items":1}})"));
    ASSERT_TRUE(stream.ok()) << stream.error().to_string();
    EXPECT_EQ(stream->media_urn, c.delivered);
    EXPECT_TRUE(read_to_end(*stream).ended);
  }
}

TEST_F(LiveFeedContextTest, OnlyTheFirstCapWithTheServedUrnIsConsulted) {
  cap::Cap first = make_cap(kWatch, {main_input("media:feed-frames")});
  cap::Cap shadowed = make_cap(kWatch, {make_arg("media:live;synthetic", false,
                                                 {ArgSource::from_stdin("media:other")}, true)});
  LiveFeedContext ctx = context(kWatch, manifest_with({first, shadowed}));
  auto stream = ctx.resolve("s1", "media:live;synthetic", bytes_of(R"({"params":{"items":1}})"));
  ASSERT_TRUE(stream.ok()) << stream.error().to_string();
  EXPECT_EQ(stream->media_urn, "media:feed-frames");
}

// A synthetic feed from the selector to the op's reads: values, meta, end, and the feed filed
// under its stream id.
TEST_F(LiveFeedContextTest, SyntheticFeedReadEndToEnd) {
  LiveFeedContext ctx = watch_context();
  InputStream stream =
      open(ctx, "arg-7", R"({"params":{"items":3,"interval_ms":1,"item_bytes":4}})");

  EXPECT_EQ(stream.media_urn, "media:feed-frames");
  EXPECT_EQ(stream.meta,
            (Meta{{"feed", CborValue::text("synthetic")}, {"interval_ms", CborValue::uint(1)}}));
  EXPECT_TRUE(stream.unbounded);
  EXPECT_FALSE(stream.grant.has_value());
  EXPECT_EQ(stream.rx.kind(), InputRx::Kind::Bounded);
  EXPECT_FALSE(stream.check_bounded("collect_bytes").ok());
  EXPECT_EQ(feeds_->size(), 1u);

  Read got = read_to_end(stream);
  ASSERT_TRUE(got.ended);
  ASSERT_EQ(got.items.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    const InputItem& item = got.items[i];
    ASSERT_TRUE(item.ok()) << item.error().to_string();
    EXPECT_EQ(item->value, CborValue::bytes(Bytes(4, static_cast<uint8_t>(i))));
    EXPECT_EQ(meta_u64(item, "seq"), i);
    EXPECT_EQ(meta_u64(item, "pts_us"), i * 1000);
    EXPECT_NE(meta_u64(item, "capture_ts_us"), UINT64_MAX);
  }
  // The stream is filed under its id: closing that id reaches it, closing another does not.
  EXPECT_EQ(feeds_->close_stream("arg-6"), 0u);
  EXPECT_EQ(feeds_->close_stream("arg-7"), 1u);
  EXPECT_TRUE(threads_.wait_ended(2));
}

TEST_F(LiveFeedContextTest, EmptySelectorResolvesWithTheDefaults) {
  LiveFeedContext ctx = watch_context();
  InputStream stream = open(ctx, "s1", "");
  std::vector<uint64_t> seqs;
  Read got = read_to_end(stream);
  ASSERT_TRUE(got.ended);
  for (const InputItem& item : got.items) {
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->value.as_bytes()->size(), 32u);
    seqs.push_back(meta_u64(item, "seq"));
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Items that a slow consumer loses count in the runtime's overrun counter that the context was
// given, and the delivered items say how many were lost before them.
TEST_F(LiveFeedContextTest, DropsCountInTheRuntimeOverrunCounter) {
  LiveFeedContext ctx = watch_context();
  InputStream stream = open(ctx, "s1", R"({"params":{"items":50,"interval_ms":0,"ring":1}})");
  // Unread, the feed holds at most 10 items (8 in the channel, 1 in the bridge's hand, 1 in
  // the ring). Once either thread has ended, every item was pushed.
  ASSERT_TRUE(threads_.wait_ended(1));
  const uint64_t dropped = overruns_->load();
  EXPECT_GE(dropped, 40u);

  Read got = read_to_end(stream);
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(got.items.size() + dropped, 50u);
  uint64_t reported = 0;
  for (const InputItem& item : got.items) {
    ASSERT_TRUE(item.ok());
    auto gap = item->meta->find("gap");
    if (gap == item->meta->end()) continue;
    const CborValue::Map* fields = gap->second.as_map();
    ASSERT_NE(fields, nullptr);
    reported += *fields->at(0).second.as_integer()->to_u64();
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(meta_u64(got.items.back(), "seq"), 49u);  // the ring keeps the newest
}

// The request ends while its feed still runs and its op still reads: the routing loop closes
// the feed, the op receives what was queued and then the end, and the feed's threads end.
TEST_F(LiveFeedContextTest, RequestEndClosesAFeedStillBeingRead) {
  LiveFeedContext ctx = watch_context();
  InputStream stream = open(ctx, "s1", R"({"params":{"items":1000000,"interval_ms":1}})");
  ASSERT_EQ(read_some(stream, 2).size(), 2u);

  EXPECT_EQ(feeds_->close_all(), 1u);
  EXPECT_EQ(feeds_->close_all(), 1u);  // idempotent
  Read rest = read_to_end(stream);
  EXPECT_TRUE(rest.ended);
  EXPECT_LT(rest.items.size(), 1000u);
  EXPECT_TRUE(threads_.wait_ended(2));
}

// The request ends and its op is gone without reading: closing and dropping the stream ends
// both threads even though the bridge was waiting for room in a full channel.
TEST_F(LiveFeedContextTest, RequestEndWithTheConsumerGoneEndsTheThreads) {
  LiveFeedContext ctx = watch_context();
  {
    InputStream stream = open(ctx, "s1", R"({"params":{"items":1000000,"interval_ms":0}})");
    ASSERT_TRUE(trevik::testing::eventually([&] { return overruns_->load() > 0; }));
    EXPECT_EQ(feeds_->close_all(), 1u);
  }
  EXPECT_TRUE(threads_.wait_ended(2));
}

// A feed resolved after its request has ended (its STREAM_END came late) is closed at once.
TEST_F(LiveFeedContextTest, AFeedResolvedAfterTheRequestEndedIsClosedAtOnce) {
  LiveFeedContext ctx = watch_context();
  EXPECT_EQ(feeds_->close_all(), 0u);
  InputStream stream = open(ctx, "s1", R"({"params":{"items":1000000,"interval_ms":1}})");
  EXPECT_EQ(feeds_->size(), 1u);
  Read got = read_to_end(stream);
  EXPECT_TRUE(got.ended);
  EXPECT_LT(got.items.size(), 1000u);
  EXPECT_TRUE(threads_.wait_ended(2));
}

// CLOSE_STREAM with a stream id closes that argument's feed only; without one, every feed.
TEST_F(LiveFeedContextTest, CloseStreamByIdAndWithoutOne) {
  LiveFeedContext ctx = watch_context();
  const char* endless = R"({"params":{"items":1000000,"interval_ms":1}})";
  InputStream a = open(ctx, "a", endless);
  InputStream b = open(ctx, "b", endless);
  InputStream c = open(ctx, "c", endless);

  EXPECT_EQ(feeds_->close_stream("b"), 1u);
  EXPECT_TRUE(read_to_end(b).ended);
  EXPECT_EQ(read_some(a, 3).size(), 3u);  // the others run on
  EXPECT_EQ(feeds_->close_stream("x"), 0u);

  EXPECT_EQ(feeds_->close_stream(std::nullopt), 3u);
  EXPECT_TRUE(read_to_end(a).ended);
  EXPECT_TRUE(read_to_end(c).ended);
  EXPECT_TRUE(threads_.wait_ended(6));
}

// A live feed's entries as input items: values with their meta, then the feed's error.
TEST(InputRxBoundedTest, FeedEntriesBecomeInputItems) {
  auto [tx, rx] = common::make_channel<FeedEntry>(kFeedChannelEntries);
  InputRx in = InputRx::bounded(std::move(rx));
  EXPECT_EQ(in.try_recv().status, InputRx::TryStatus::Empty);

  ASSERT_FALSE(tx.send(FeedItem{CborValue::bytes({1, 2}),
                                CborValue::map({{CborValue::text("seq"), CborValue::uint(4)},
                                                {CborValue::uint(9), CborValue::null()}})}));
  ASSERT_FALSE(tx.send(StreamError::protocol("FEED_OVERRUN: x")));
  {
    auto sender = std::move(tx);  // the bridge lets go of the channel when it ends
  }

  InputRx::Try first = in.try_recv();
  ASSERT_EQ(first.status, InputRx::TryStatus::Item);
  ASSERT_TRUE(first.item->ok());
  EXPECT_EQ((*first.item)->value, CborValue::bytes({1, 2}));
  EXPECT_EQ((*first.item)->meta, (Meta{{"seq", CborValue::uint(4)}}));  // text keys only

  std::optional<InputItem> second = in.recv();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), StreamError::protocol("FEED_OVERRUN: x"));

  EXPECT_EQ(in.try_recv().status, InputRx::TryStatus::Disconnected);
  EXPECT_FALSE(in.recv().has_value());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
