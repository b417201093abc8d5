/*
 * Opens argument streams for one outgoing call and, at the end, trades the call's frame channel
 * for a PeerResponse. Streams from arg() share the call's request id and sender, and finish()
 * sends END through that same sender, so the caller closes its streams first.
 */
#include "trevik/cartridge_runtime/peer_call.h"

#include <utility>

#include "trevik/cartridge_runtime/stream_id.h"

namespace trevik::cartridge_runtime {

PeerCall::PeerCall(MessageId request_id, std::shared_ptr<FrameSender> sender, uint64_t max_chunk,
                   common::Receiver<Frame> response_frames,
                   std::optional<CreditRouter> credit_router, uint64_t initial_credit,
                   common::CachedThreadPool& pool)
    : request_id_(std::move(request_id)),
      sender_(std::move(sender)),
      max_chunk_(max_chunk),
      response_frames_(std::move(response_frames)),
      credit_router_(std::move(credit_router)),
      initial_credit_(initial_credit),
      pool_(&pool) {}

OutputStream PeerCall::arg(const std::string& media_urn) const {
  OutputStream stream(sender_, new_stream_id(), media_urn, request_id_, std::nullopt, max_chunk_);
  // with_credit() consumes the stream, hence the move; the gate it adds reaches the router only at
  // start().
  if (credit_router_) return std::move(stream).with_credit(initial_credit_, *credit_router_);
  return stream;
}

common::Result<PeerResponse, RuntimeError> PeerCall::finish() {
  // Checked before END goes out, so that a call is ended once only.
  if (!response_frames_) {
    return common::err(RuntimeError::peer_request("PeerCall already finished"));
  }
  if (auto sent = sender_->send(Frame::end(request_id_, std::nullopt)); !sent.ok()) {
    return common::err(std::move(sent).error());
  }
  common::Receiver<Frame> frames = std::move(*response_frames_);
  // Moving from an optional leaves it engaged, so the reset is what makes a second finish() fail.
  // A failed END returns earlier and keeps the receiver.
  response_frames_.reset();
  std::optional<PeerGrantSource> grants;
  if (credit_router_) grants = PeerGrantSource{request_id_, sender_, initial_credit_};
  return demux_peer_response(*pool_, std::move(frames), std::move(grants));
}

}  // namespace trevik::cartridge_runtime
