// The calls that handlers have made to the host and that still wait for their
// response: the table that peer calls fill and the routing loop reads to
// deliver the host's response frames. One per connection.
#pragma once

#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/channel.h"
#include "common/thread_annotations.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

struct PendingPeerRequest {
  MessageId parent_request_id;
  std::optional<MessageId> parent_routing_id;
  // Where the routing loop puts the host's frames for this call.
  common::Sender<Frame> response;
};

struct PendingPeerRequests {
  std::mutex mutex;
  std::unordered_map<MessageId, PendingPeerRequest> entries GUARDED_BY(mutex);
};

}  // namespace trevik::cartridge_runtime
