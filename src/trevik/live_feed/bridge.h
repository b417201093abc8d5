// bridge_feed: opens a capture source and connects it to a consumer.
//
// The source pushes items into a bounded ring through its LiveFeedSink; a bridge thread,
// started here, takes them from the ring in order, adds their meta and sends them into the
// feed's channel of kFeedChannelEntries entries (open_feed.h). The bridge ends, and the
// consumer sees the end of the stream, when the ring is empty and the producer has finished
// or the feed was stopped (handle closed, deadline passed, consumer gone); after an overrun
// under the fail policy it delivers the error at once and drops what the ring still holds.
//
// Each feed runs two threads, the source's producer and the bridge, both started through
// env.spawn.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "trevik/live_feed/feed_env.h"
#include "trevik/live_feed/feed_shared.h"
#include "trevik/live_feed/open_feed.h"
#include "trevik/live_feed/selector.h"
#include "trevik/live_feed/sink.h"
#include "trevik/runtime_error.h"

namespace trevik {

// Opens a capture source: starts its producer on the sink and describes the feed. Items
// pushed before the bridge starts wait in the ring.
using OpenSource = std::function<common::Result<FeedDescription, RuntimeError>(
    const LiveFeedSelector& selector, LiveFeedSink sink, const FeedEnv& env)>;

// The ring holds selector.ring_capacity() items and follows selector.on_overrun; drops are
// added to `overruns`. A "duration_ms" limit counts from the opening on env.monotonic_now
// (a limit too far away to represent on that clock never ends the feed). A source that
// fails to open returns its error and nothing is started.
common::Result<OpenFeed, RuntimeError> bridge_feed(const LiveFeedSelector& selector,
                                                   std::shared_ptr<OverrunCounter> overruns,
                                                   const OpenSource& open,
                                                   const FeedEnv& env = FeedEnv::system());

}  // namespace trevik
