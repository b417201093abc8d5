/*
 * Sends a whole peer call from arguments held in memory, on top of whatever call() a subclass
 * supplies. Streams go one after another: each is closed before the next opens, and END follows
 * the last.
 */
#include "trevik/cartridge_runtime/peer_invoker.h"

#include <utility>

namespace trevik::cartridge_runtime {

common::Result<PeerResponse, RuntimeError> PeerInvoker::call_with_bytes(
    const std::string& cap_urn, const std::vector<PeerArgument>& arguments) const {
  return call_with_bytes_and_meta(cap_urn, arguments, std::nullopt);
}

common::Result<PeerResponse, RuntimeError> PeerInvoker::call_with_bytes_and_meta(
    const std::string& cap_urn, const std::vector<PeerArgument>& arguments,
    const std::optional<Meta>& meta) const {
  auto opened = call(cap_urn);
  if (!opened.ok()) return common::err(std::move(opened).error());
  PeerCall& peer = *opened;
  for (const PeerArgument& argument : arguments) {
    OutputStream stream = peer.arg(argument.media_urn);
    if (auto s = stream.start(false, meta); !s.ok()) return common::err(std::move(s).error());
    // Small data may stay in the coalescing buffer until close(); empty data yields STREAM_START
    // and STREAM_END with no CHUNK between them.
    if (auto s = stream.write(argument.data); !s.ok()) return common::err(std::move(s).error());
    if (auto s = stream.close(); !s.ok()) return common::err(std::move(s).error());
  }
  return peer.finish();
}

common::Result<PeerCall, RuntimeError> NoPeerInvoker::call(const std::string&) const {
  return common::err(RuntimeError::peer_request("Peer invocation not supported in this context"));
}

}  // namespace trevik::cartridge_runtime
