// FeedShared: the state that a live feed's producer, bridge thread and handle share.
//
// One per feed, held through std::shared_ptr by the producer's sink, the bridge thread and
// the handle; it lives until all three have let go. `state_mu` is the only lock: it guards
// `state` and is held only for queue operations and for waits on `wake`, never while
// sending to the consumer. The counters and the stop flag are atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/thread_annotations.h"
#include "trevik/live_feed/ring_queue.h"
#include "trevik/live_feed/selector.h"
#include "trevik/overrun_counter.h"

namespace trevik {

struct FeedState {
  explicit FeedState(size_t capacity) : ring(capacity) {}

  RingQueue ring;                    // never longer than its capacity
  std::optional<std::string> error;  // delivered instead of any further item
  bool finished = false;             // the producer has no more items
};

class FeedShared {
 public:
  // capacity >= 1. `overruns` may be null: drops are then counted only per feed.
  FeedShared(size_t capacity, OverrunPolicy on_overrun, std::shared_ptr<OverrunCounter> overruns)
      : capacity(capacity),
        overruns(std::move(overruns)),
        on_overrun(on_overrun),
        state(capacity) {}

  FeedShared(const FeedShared&) = delete;
  FeedShared& operator=(const FeedShared&) = delete;

  // Sets `stop` and wakes every waiter on `wake`. Idempotent; any thread; must not be
  // called with `state_mu` held.
  void request_stop() EXCLUDES(state_mu);
  // Same, for a caller that holds `state_mu`.
  void request_stop_locked() REQUIRES(state_mu);
  bool stop_requested() const { return stop.load(std::memory_order_seq_cst); }

  const size_t capacity;
  std::atomic<uint64_t> next_seq{0};
  std::atomic<uint64_t> gap_dropped{0};  // items dropped since the last delivered item
  const std::shared_ptr<OverrunCounter> overruns;
  std::atomic<bool> stop{false};  // once set, never cleared
  const OverrunPolicy on_overrun;

  std::mutex state_mu;
  FeedState state GUARDED_BY(state_mu);
  // Notified on every push, finish and stop.
  std::condition_variable wake;
};

}  // namespace trevik
