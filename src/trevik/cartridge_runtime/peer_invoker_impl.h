// PeerInvokerImpl: the peer invoker of host frame mode, one per handler task.
// A call gets a fresh request id, is entered in the connection's table of
// pending peer requests, and only then has its REQ put on the output channel,
// so the routing loop always knows the call before any response to it can
// arrive. The REQ carries the cap, an empty payload, the content type
// "application/cbor" and meta "parent_rid" (the handled request's id: its 16
// bytes as a byte string for a UUID id, the number for an integer id); no
// routing id and no arguments, which follow as streams of the call.
//
// Thread-safe: calls may be made from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "trevik/cartridge_runtime/peer_invoker.h"
#include "trevik/cartridge_runtime/pending_peer_requests.h"
#include "trevik/credit/credit_router.h"
#include "trevik/flow/drop_counters.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

class PeerInvokerImpl final : public PeerInvoker {
 public:
  struct Config {
    // The request being handled, whose op makes the calls.
    MessageId parent_request_id;
    std::optional<MessageId> parent_routing_id;
    // The connection's frame output channel.
    common::Sender<Frame> output;
    std::shared_ptr<PendingPeerRequests> pending;
    std::shared_ptr<DropCounters> drops;
    // Gates of argument streams are registered here; none: they never wait.
    std::optional<CreditRouter> credit_router;
    uint64_t max_chunk = 0;
    // For argument stream gates and response stream windows.
    uint64_t initial_credit = 0;
    // Runs the calls' response tasks; must outlive them.
    common::CachedThreadPool* pool = nullptr;
  };

  explicit PeerInvokerImpl(Config config);

  // Fails with RuntimeError::PeerRequest: "Invalid cap URN: '<text>'"
  // (nothing registered or sent), or "Output channel closed" (the entry is
  // taken out again).
  common::Result<PeerCall, RuntimeError> call(const std::string& cap_urn) const override;

 private:
  Config config_;
};

}  // namespace trevik::cartridge_runtime
