/*
 * Opens peer calls by queuing a REQ on the output channel and returning a PeerCall that reads the
 * answer from a fresh channel. The pending table links the two: its entry, keyed by the new
 * request id, holds the sending end.
 */
#include "trevik/cartridge_runtime/peer_invoker_impl.h"

#include <utility>

#include "common/fatal.h"
#include "trevik/cartridge_runtime/channel_frame_sender.h"

namespace trevik::cartridge_runtime {
namespace {

// A UUID becomes a byte string and any other id an unsigned integer, so the CBOR type tells the
// two forms apart.
CborValue parent_rid_value(const MessageId& id) {
  if (const MessageId::UuidBytes* uuid = id.as_uuid()) {
    return CborValue::bytes(Bytes(uuid->begin(), uuid->end()));
  }
  return CborValue::uint(*id.as_uint());
}

}  // namespace

PeerInvokerImpl::PeerInvokerImpl(Config config) : config_(std::move(config)) {
  if (config_.pool == nullptr) common::fatal("a peer invoker needs a pool for its response tasks");
}

common::Result<PeerCall, RuntimeError> PeerInvokerImpl::call(const std::string& cap_urn) const {
  MessageId id = MessageId::new_uuid();
  // Built first: a cap that does not parse is refused before anything is registered.
  auto req = Frame::req(id, cap_urn, Bytes{}, "application/cbor");
  if (!req.ok()) return common::err(RuntimeError::peer_request(req.error().text));
  Frame frame = std::move(req).value();
  if (!frame.meta) frame.meta.emplace();
  (*frame.meta)["parent_rid"] = parent_rid_value(config_.parent_request_id);

  auto [frames_tx, frames_rx] = common::make_channel<Frame>();
  // Registered before the REQ goes out, since a quick response could otherwise arrive with no
  // entry to receive it.
  config_.pending->insert(id, PendingPeerRequest{config_.parent_request_id,
                                                 config_.parent_routing_id, std::move(frames_tx)});
  common::Sender<Frame> output = config_.output;
  // A true result from send() means failure; the entry is then removed, as no response will come
  // for it.
  if (output.send(std::move(frame))) {
    config_.pending->remove(id);
    return common::err(RuntimeError::peer_request("Output channel closed"));
  }
  return PeerCall(std::move(id), std::make_shared<ChannelFrameSender>(output, config_.drops),
                  config_.max_chunk, std::move(frames_rx), config_.credit_router,
                  config_.initial_credit, *config_.pool);
}

}  // namespace trevik::cartridge_runtime
