/*
 * Produces a feed of computed items on a thread of its own. open settles the settings, hands them
 * with the sink to the spawned producer and returns the description without waiting for an item.
 */
#include "trevik/live_feed/synthetic_source.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "trevik/io/frame_format.h"

namespace trevik::synthetic {
namespace {

// Ties the header's constant to the frame limit, which the header does not include.
static_assert(kMaxSyntheticItemBytes == kOwnLimits.max_chunk);

struct Settings {
  uint64_t items = 10;
  uint64_t interval_ms = 10;
  uint64_t item_bytes = 32;
};

// Microseconds since the Unix epoch; 0 before it.
uint64_t unix_micros(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  return us.count() < 0 ? 0 : static_cast<uint64_t>(us.count());
}

void produce(LiveFeedSink sink, Settings settings, uint64_t start_us) {
  for (uint64_t i = 0; i < settings.items; ++i) {
    // Also catches a stop during the previous pause, whose result is ignored.
    if (sink.stopped()) break;
    Bytes payload(settings.item_bytes, static_cast<uint8_t>(i % 256));
    // With interval_ms 10, item 3 is presented at 30,000 microseconds.
    const uint64_t pts_us = i * 1000 * settings.interval_ms;
    if (!sink.push(std::move(payload), pts_us, start_us + pts_us)) break;
    sink.pause(settings.interval_ms);
  }
  // Reached from each exit of the loop; repeating the finish that push made at max_items does no
  // harm.
  sink.finish();
}

}  // namespace

FeedDescription open(const LiveFeedSelector& selector, LiveFeedSink sink, const FeedEnv& env) {
  Settings settings;
  settings.items = selector.unsigned_param("items").value_or(settings.items);
  settings.interval_ms = selector.unsigned_param("interval_ms").value_or(settings.interval_ms);
  settings.item_bytes =
      std::clamp<uint64_t>(selector.unsigned_param("item_bytes").value_or(settings.item_bytes), 1,
                           kMaxSyntheticItemBytes);

  // The closure owns all it uses, as open returns before the thread is done; it is mutable so that
  // the sink can be moved out. The wall clock is read on the new thread.
  env.spawn([sink = std::move(sink), settings, wall_now = env.wall_now]() mutable {
    produce(std::move(sink), settings, unix_micros(wall_now()));
  });
  return FeedDescription{{"feed", CborValue::text("synthetic")},
                         {"interval_ms", CborValue::uint(settings.interval_ms)}};
}

}  // namespace trevik::synthetic
