// LiveFeedList: the live feeds that one request has open, shared by the request's
// live-feed context (which adds each feed it opens) and the routing loop (which closes
// them on CLOSE_STREAM and when the request ends).
//
// Thread-safe: one mutex guards the list and is held only for an append or a sweep;
// closing a feed never waits. Held through std::shared_ptr by both sides.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/thread_annotations.h"
#include "trevik/live_feed/handle.h"

namespace trevik::cartridge_runtime {

class LiveFeedList {
 public:
  LiveFeedList() = default;
  LiveFeedList(const LiveFeedList&) = delete;
  LiveFeedList& operator=(const LiveFeedList&) = delete;

  // Files an open feed. After close_all() the feed is closed at once instead.
  void add(LiveFeedHandle handle) {
    std::lock_guard lock(mu_);
    if (ended_) {
      handle.close();
      return;
    }
    feeds_.push_back(std::move(handle));
  }

  // Closes every feed bound to `stream_id`, or every feed when it is absent.
  // Returns how many were closed.
  size_t close_stream(std::optional<std::string_view> stream_id) {
    std::lock_guard lock(mu_);
    size_t closed = 0;
    for (const LiveFeedHandle& feed : feeds_) {
      if (stream_id && feed.stream_id() != std::optional<std::string>(std::string(*stream_id))) {
        continue;
      }
      feed.close();
      ++closed;
    }
    return closed;
  }

  // Closes every feed, now and whenever one is added later. Idempotent.
  size_t close_all() {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (const LiveFeedHandle& feed : feeds_) feed.close();
    return feeds_.size();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return feeds_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LiveFeedHandle> feeds_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace trevik::cartridge_runtime
