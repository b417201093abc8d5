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

  // Files an open feed (bound to its argument stream). After close_all() the feed is
  // closed at once instead: a feed resolved after its request has ended must not run on.
  void add(LiveFeedHandle handle) EXCLUDES(mu_);

  // CLOSE_STREAM: closes every feed bound to `stream_id`, or every feed when it is
  // absent. The feeds stay filed; the request goes on. Returns how many were closed.
  size_t close_stream(std::optional<std::string_view> stream_id) EXCLUDES(mu_);

  // The request has ended (finished or cancelled): closes every feed, now and whenever
  // one is added later. Returns how many were closed now. Idempotent.
  size_t close_all() EXCLUDES(mu_);

  // How many feeds are filed.
  size_t size() const EXCLUDES(mu_);

 private:
  mutable std::mutex mu_;
  std::vector<LiveFeedHandle> feeds_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace trevik::cartridge_runtime
