// The synthetic capture source: a test feed that needs no device.
//
// Parameters from the selector's "params", each a non-negative JSON integer (any other value
// takes the default): "items" (10; how many items), "interval_ms" (10; the pause after each
// item and the step of the presentation time), "item_bytes" (32; payload length, at least 1
// and at most kMaxSyntheticItemBytes). Item i is item_bytes bytes of value i modulo 256,
// presented at i * interval_ms milliseconds and captured at the wall-clock start of the
// feed plus that.
#pragma once

#include <cstdint>

#include "trevik/live_feed/feed_env.h"
#include "trevik/live_feed/open_feed.h"
#include "trevik/live_feed/selector.h"
#include "trevik/live_feed/sink.h"

namespace trevik::synthetic {

// Larger "item_bytes" values are cut to the largest chunk a stream may carry.
inline constexpr uint64_t kMaxSyntheticItemBytes = 262'144;

// Starts the producer thread (through env.spawn) on `sink` and returns the description
// {"feed": "synthetic", "interval_ms": interval}. The producer stops when it has made its
// items, when the feed stops or when a push asks it to, and finishes the sink in every case.
FeedDescription open(const LiveFeedSelector& selector, LiveFeedSink sink,
                     const FeedEnv& env = FeedEnv::system());

}  // namespace trevik::synthetic
