// PeerCall: one open call of another cap through the host, owned by the op
// that made it (PeerInvoker::call). The REQ has gone out when the call exists;
// the caller then sends each argument as a stream of its own and finishes the
// call once:
//
//   call -> for each argument: arg, start (not a sequence), write..., close
//        -> finish -> read the PeerResponse
//
// Move-only. arg() may be called from any thread; finish() by the owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/cartridge_runtime/peer_response.h"
#include "trevik/credit/credit_router.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class PeerCall {
 public:
  // `response_frames` is the receiving end of the channel that the routing loop
  // fills from the call's pending entry. Argument streams wait for send credit
  // on gates registered in `credit_router` when there is one (fed from the
  // host's CREDIT frames), and never wait without. `pool` runs the response
  // task and must outlive it.
  PeerCall(MessageId request_id, std::shared_ptr<FrameSender> sender, uint64_t max_chunk,
           common::Receiver<Frame> response_frames, std::optional<CreditRouter> credit_router,
           uint64_t initial_credit, common::CachedThreadPool& pool);

  PeerCall(PeerCall&&) noexcept = default;
  PeerCall& operator=(PeerCall&&) noexcept = default;
  PeerCall(const PeerCall&) = delete;
  PeerCall& operator=(const PeerCall&) = delete;

  const MessageId& request_id() const { return request_id_; }

  // A new, not yet started stream for one argument of media `media_urn`, under
  // a fresh stream id and the call's request id (no routing id).
  OutputStream arg(const std::string& media_urn) const;

  // Ends the call's input with END (no payload, no routing id) and returns its
  // response, without waiting for the peer. Fails with the sender's error, or
  // with RuntimeError::PeerRequest "PeerCall already finished" on a second call
  // (which sends nothing).
  common::Result<PeerResponse, RuntimeError> finish();

 private:
  MessageId request_id_;
  std::shared_ptr<FrameSender> sender_;
  uint64_t max_chunk_;
  std::optional<common::Receiver<Frame>> response_frames_;
  std::optional<CreditRouter> credit_router_;
  uint64_t initial_credit_;
  common::CachedThreadPool* pool_;
};

}  // namespace trevik::cartridge_runtime
