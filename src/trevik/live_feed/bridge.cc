/*
 * Moves captured items from a feed's ring to its consumer on a thread of its own. bridge_feed
 * creates the shared state, opens the source on it, and only then makes the channel, fixes the
 * deadline and starts the Bridge. The source and the bridge meet only in FeedShared, under its
 * lock and through its atomics. A stop request does not cut the stream off: the loop returns once
 * the ring is empty.
 */
#include "trevik/live_feed/bridge.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace trevik {
namespace {

using MonoClock = std::chrono::steady_clock;
using Deadline = std::optional<MonoClock::time_point>;

// How long the bridge waits for news before it looks at the deadline again.
constexpr std::chrono::milliseconds kBridgeWaitTurn{50};

// `ms` milliseconds after `start`, or nothing when that lies beyond the clock's range.
Deadline deadline_after(MonoClock::time_point start, uint64_t ms) {
  using Ms = std::chrono::duration<int64_t, std::milli>;
  // A start before the clock's epoch is raised to the epoch, since subtracting a negative time
  // from the maximum would overflow.
  const auto room = MonoClock::time_point::max() - std::max(start, MonoClock::time_point());
  // Compared as unsigned, before any conversion to int64_t, so a huge `ms` cannot turn negative
  // and pass as a deadline in the past.
  if (ms > static_cast<uint64_t>(std::chrono::duration_cast<Ms>(room).count())) {
    return std::nullopt;
  }
  return start + std::chrono::duration_cast<MonoClock::duration>(Ms(static_cast<int64_t>(ms)));
}

CborValue item_meta(const RingItem& item, uint64_t dropped,
                    const std::optional<uint64_t>& previous_pts) {
  CborValue::Map meta;
  meta.emplace_back(CborValue::text("capture_ts_us"), CborValue::uint(item.capture_ts_us));
  if (dropped != 0) {
    // With a previous pts of 1,000,000 and an item at 1,400,000 the duration is 400,000. The first
    // item, or a pts that runs backwards, gives 0 instead of an unsigned wrap.
    const uint64_t duration =
        previous_pts && item.pts_us >= *previous_pts ? item.pts_us - *previous_pts : 0;
    meta.emplace_back(
        CborValue::text("gap"),
        CborValue::map({{CborValue::text("dropped"), CborValue::uint(dropped)},
                        {CborValue::text("duration_us"), CborValue::uint(duration)}}));
  }
  meta.emplace_back(CborValue::text("pts_us"), CborValue::uint(item.pts_us));
  meta.emplace_back(CborValue::text("seq"), CborValue::uint(item.seq));
  return CborValue::map(std::move(meta));
}

class Bridge {
 public:
  Bridge(std::shared_ptr<FeedShared> feed, common::Sender<FeedEntry> out, Deadline deadline,
         std::function<MonoClock::time_point()> now)
      : feed_(std::move(feed)), out_(std::move(out)), deadline_(deadline), now_(std::move(now)) {}

  // Moves items until the feed ends, then lets go of the channel, which ends the consumer's
  // stream, and of the feed.
  void run() {
    deliver();
    // Released here rather than in the destructor, so the stream ends even if something still
    // holds the thread's closure.
    out_.reset();
    feed_.reset();
  }

 private:
  void deliver() {
    std::optional<uint64_t> previous_pts;
    while (true) {
      // Checked before each item as well as after each wait, because a ring that never runs empty
      // would never reach the wait below. The lock is not held yet, as request_stop requires.
      if (deadline_passed()) feed_->request_stop();
      RingItem item;
      uint64_t dropped = 0;
      {
        std::unique_lock lock(feed_->state_mu);
        FeedState& state = feed_->state;
        while (true) {
          // Tested before the ring, so an error overtakes the items still queued. The text is
          // moved out under the lock, which is released before sending.
          if (state.error) {
            std::string text = std::move(*state.error);
            state.error.reset();
            lock.unlock();
            out_->send(StreamError::protocol(std::move(text)));
            return;
          }
          if (!state.ring.empty()) {
            item = state.ring.pop_front();
            // Every loss counted so far happened to items older than this one.
            dropped = feed_->gap_dropped.exchange(0);
            break;
          }
          // Reached only with an empty ring, so items queued before a finish or stop are still
          // delivered.
          if (state.finished || feed_->stop_requested()) return;
          // Waits in short turns instead of until the deadline, because now_ may be a clock that
          // the condition variable knows nothing about. Each wake-up tests the state afresh, so a
          // spurious one does no harm.
          feed_->wake.wait_for(lock, kBridgeWaitTurn);
          if (deadline_passed()) feed_->request_stop_locked();
        }
      }
      CborValue meta = item_meta(item, dropped, previous_pts);
      previous_pts = item.pts_us;
      // The lock is already released, so time spent in send does not hold up the producer. A true
      // result means the send failed.
      if (out_->send(FeedItem{CborValue::bytes(std::move(item.payload)), std::move(meta)})) {
        // The consumer is gone.
        feed_->request_stop();
        return;
      }
    }
  }

  bool deadline_passed() const { return deadline_ && now_() >= *deadline_; }

  std::shared_ptr<FeedShared> feed_;
  std::optional<common::Sender<FeedEntry>> out_;
  const Deadline deadline_;
  const std::function<MonoClock::time_point()> now_;
};

}  // namespace

common::Result<OpenFeed, RuntimeError> bridge_feed(const LiveFeedSelector& selector,
                                                   std::shared_ptr<OverrunCounter> overruns,
                                                   const OpenSource& open, const FeedEnv& env) {
  auto feed = std::make_shared<FeedShared>(selector.ring_capacity(), selector.on_overrun,
                                           std::move(overruns));
  auto description = open(selector, LiveFeedSink(selector.stop.max_items, feed), env);
  if (!description) return common::err(std::move(description).error());

  auto [sender, receiver] = common::make_channel<FeedEntry>(kFeedChannelEntries);
  Deadline deadline;
  if (selector.stop.duration_ms) {
    // Counted from after open has returned, so a slow opening does not use up the feed's duration.
    deadline = deadline_after(env.monotonic_now(), *selector.stop.duration_ms);
  }
  // std::function needs a copyable callable, so the lambda shares the bridge through a pointer
  // instead of holding it by value.
  auto bridge = std::make_shared<Bridge>(feed, std::move(sender), deadline, env.monotonic_now);
  env.spawn([bridge = std::move(bridge)] { bridge->run(); });
  return OpenFeed{std::move(description).value(), LiveFeedHandle(std::move(feed)),
                  std::move(receiver)};
}

}  // namespace trevik
