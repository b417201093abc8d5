/*
 * Keeps a request's feed handles under one mutex and closes them by stream or all together;
 * handles are never removed.
 */
#include "trevik/cartridge_runtime/live_feed_list.h"

#include <utility>

namespace trevik::cartridge_runtime {

void LiveFeedList::add(LiveFeedHandle handle) {
  std::lock_guard lock(mu_);
  // Reading ended_ under the lock that close_all() sets it with leaves no gap in which a late feed
  // could stay open. It is still filed and counted.
  if (ended_) handle.close();
  feeds_.push_back(std::move(handle));
}

size_t LiveFeedList::close_stream(std::optional<std::string_view> stream_id) {
  std::lock_guard lock(mu_);
  size_t closed = 0;
  for (const LiveFeedHandle& feed : feeds_) {
    if (stream_id && feed.stream_id() != *stream_id) continue;
    feed.close();
    ++closed;
  }
  return closed;
}

size_t LiveFeedList::close_all() {
  std::lock_guard lock(mu_);
  ended_ = true;
  for (const LiveFeedHandle& feed : feeds_) feed.close();
  return feeds_.size();
}

size_t LiveFeedList::size() const {
  std::lock_guard lock(mu_);
  return feeds_.size();
}

}  // namespace trevik::cartridge_runtime
