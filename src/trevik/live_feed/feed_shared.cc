#include "trevik/live_feed/feed_shared.h"

namespace trevik {

void FeedShared::request_stop() {
  stop.store(true, std::memory_order_seq_cst);
  // Passing through the lock orders the store before any waiter's test-then-wait, so no
  // waiter sleeps through the stop.
  { std::lock_guard lock(state_mu); }
  wake.notify_all();
}

void FeedShared::request_stop_locked() {
  stop.store(true, std::memory_order_seq_cst);
  wake.notify_all();
}

}  // namespace trevik
