// PendingPeerRequests: the peer calls of one connection that are waiting for
// the host's response frames, by the peer call's request id. A peer call puts
// its entry in before its REQ goes out, so a response never arrives for an id
// that is not yet here; the routing loop passes each response frame to the
// entry's channel and removes the entry after the END or ERR, or when the
// parent request is cancelled. Removing an entry drops its channel's sending
// end, which ends the call's response after the frames already passed on.
//
// Shared (std::shared_ptr) by the routing loop, the handler tasks and their
// peer invokers. Thread-safe: every operation holds the table's lock for that
// operation only, and never blocks while holding it (the channels are
// unbounded).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "common/thread_annotations.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

struct PendingPeerRequest {
  // The request whose handler made the call.
  MessageId parent_request_id;
  std::optional<MessageId> parent_routing_id;
  // Where the response frames go.
  common::Sender<Frame> frames;
};

class PendingPeerRequests {
 public:
  PendingPeerRequests() = default;
  PendingPeerRequests(const PendingPeerRequests&) = delete;
  PendingPeerRequests& operator=(const PendingPeerRequests&) = delete;

  // Files `entry` under `id`, in place of an entry there before. After
  // close_all() the entry is dropped at once instead, which ends its call's
  // response: no response can come any more.
  void insert(const MessageId& id, PendingPeerRequest entry);

  // Passes a copy of `frame` to the call `id`: false when no call of that id is
  // pending. A call whose reader has gone drops the frame (and counts as found).
  bool deliver(const MessageId& id, const Frame& frame);

  // For the END or ERR that ends the call `id`: takes the entry out, then passes
  // a copy of `frame` to it as its last frame. False when no call was pending.
  bool deliver_last(const MessageId& id, const Frame& frame);

  // Takes the entry of `id` out; nothing when there was none.
  std::optional<PendingPeerRequest> remove(const MessageId& id);

  // The ids of the calls made while handling request `parent`, in no order.
  std::vector<MessageId> children_of(const MessageId& parent) const;

  // The host's input has ended: drops every entry (each call's response ends
  // abandoned) and every entry inserted later. Idempotent.
  void close_all();

  bool contains(const MessageId& id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<MessageId, PendingPeerRequest> entries_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace trevik::cartridge_runtime
