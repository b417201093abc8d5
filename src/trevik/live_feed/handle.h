// LiveFeedHandle: the cartridge runtime's hold on an open live feed, to close it.
//
// Copies share one feed. close() may be called from any thread, any number of times.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "trevik/live_feed/feed_shared.h"

namespace trevik {

class LiveFeedHandle {
 public:
  explicit LiveFeedHandle(std::shared_ptr<FeedShared> shared) : shared_(std::move(shared)) {}

  // The same feed, serving the argument stream `stream_id` (replacing an earlier one).
  LiveFeedHandle for_stream(std::string stream_id) const {
    LiveFeedHandle handle(*this);
    handle.stream_id_ = std::move(stream_id);
    return handle;
  }

  // The argument stream the feed serves; absent until for_stream().
  const std::optional<std::string>& stream_id() const { return stream_id_; }

  // Stops the feed: the producer stops at its next item, and the consumer receives what is
  // still queued and then the end of the stream.
  void close() const { shared_->request_stop(); }

 private:
  std::optional<std::string> stream_id_;
  std::shared_ptr<FeedShared> shared_;
};

}  // namespace trevik
