/*
 * Carries items from a capture thread into the shared ring and signals the feed's other threads.
 * push, finish and pause share one lock and one condition variable in FeedShared, so a stop that
 * notifies it also cuts a pause short.
 */
#include "trevik/live_feed/sink.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

namespace trevik {
namespace {

std::string overrun_text(uint64_t seq) {
  return "FEED_OVERRUN: capture ring full at item seq=" + std::to_string(seq) +
         " — the consumer's window lagged reality and the feed declared on_overrun=fail";
}

// Longest single timed wait of a pause; longer pauses wait in turns, so that no wait's end
// lies beyond what the clock can represent.
constexpr uint64_t kPauseTurnMs = 3'600'000;

}  // namespace

LiveFeedSink::LiveFeedSink(std::optional<uint64_t> max_items, std::shared_ptr<FeedShared> shared)
    : max_items_(max_items), shared_(std::move(shared)) {
  if (max_items_ == 0u) finish();
}

bool LiveFeedSink::push(Bytes payload, uint64_t pts_us, uint64_t capture_ts_us) {
  FeedShared& feed = *shared_;
  if (feed.stop_requested()) return false;
  // The number is taken before room in the ring is known, so an item refused by the fail policy
  // uses one too. With max_items 3, seq 0 and 1 let the producer go on, seq 2 is queued but
  // returns false, and seq 3 is refused.
  const uint64_t seq = feed.next_seq.fetch_add(1);
  if (max_items_ && seq >= *max_items_) {
    finish();
    return false;
  }
  {
    std::unique_lock lock(feed.state_mu);
    RingQueue& ring = feed.state.ring;
    if (ring.full()) {
      if (feed.on_overrun == OverrunPolicy::kFail) {
        // The error is stored before the stop is requested, under the same lock, so a thread that
        // sees this stop while holding the lock also finds its reason.
        feed.state.error = overrun_text(seq);
        feed.request_stop_locked();
        return false;
      }
      // Makes the free slot that push_back requires.
      ring.pop_front();
      feed.gap_dropped.fetch_add(1);
      if (feed.overruns) feed.overruns->fetch_add(1);
    }
    ring.push_back(RingItem{std::move(payload), pts_us, capture_ts_us, seq});
    feed.wake.notify_all();
  }
  // finish() takes state_mu itself, so it may run only after the block above has released it.
  if (max_items_ && seq + 1 >= *max_items_) {
    finish();
    return false;
  }
  return !feed.stop_requested();
}

void LiveFeedSink::finish() {
  std::lock_guard lock(shared_->state_mu);
  shared_->state.finished = true;
  shared_->wake.notify_all();
}

size_t LiveFeedSink::queued() const {
  std::lock_guard lock(shared_->state_mu);
  return shared_->state.ring.size();
}

bool LiveFeedSink::pause(uint64_t ms) {
  FeedShared& feed = *shared_;
  std::unique_lock lock(feed.state_mu);
  while (ms > 0 && !feed.stop_requested()) {
    const uint64_t turn = std::min(ms, kPauseTurnMs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(turn);
    // Pushes notify the same condition variable; the predicate sends the pause back to waiting
    // unless the feed has stopped. A pause of 9,000,000 ms takes turns of 3,600,000, 3,600,000 and
    // 1,800,000.
    if (feed.wake.wait_until(lock, until, [&] { return feed.stop_requested(); })) break;
    ms -= turn;
  }
  return feed.stop_requested();
}

}  // namespace trevik
