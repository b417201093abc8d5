// LiveFeedSink: the producer's end of a live feed.
//
// A capture source pushes its items here from its own thread; push never waits for the
// consumer, so capture keeps its pace and a slow consumer costs dropped items (policy
// drop-oldest) or ends the feed with an error (policy fail). Copies share one feed; a sink
// may be used from any thread, though a feed has one producer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "trevik/cbor_value.h"
#include "trevik/live_feed/feed_shared.h"

namespace trevik {

class LiveFeedSink {
 public:
  // `max_items` from the selector's stop record. A feed limited to no item at all is
  // finished at once.
  LiveFeedSink(std::optional<uint64_t> max_items, std::shared_ptr<FeedShared> shared);

  // Queues one item and returns whether the producer should go on. The item is dropped
  // (false) once the feed is stopped or `max_items` items were pushed; the push that
  // reaches `max_items`, or that overflows the ring under the fail policy, also returns
  // false.
  bool push(Bytes payload, uint64_t pts_us, uint64_t capture_ts_us);

  // The producer has no more items. Idempotent.
  void finish();

  // Whether the feed was stopped (closed, past its deadline, consumer gone, overrun).
  bool stopped() const { return shared_->stop_requested(); }

  // Waits `ms` milliseconds of real time, or less when the feed stops meanwhile. Returns
  // stopped().
  bool pause(uint64_t ms);

  // Items waiting in the ring for the bridge.
  size_t queued() const;

  const std::optional<uint64_t>& max_items() const { return max_items_; }

 private:
  std::optional<uint64_t> max_items_;
  std::shared_ptr<FeedShared> shared_;
};

}  // namespace trevik
