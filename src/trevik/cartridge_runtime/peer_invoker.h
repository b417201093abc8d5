// PeerInvoker: how an op calls another cap through the host while it handles a
// request. The op finds it in its Request. Host frame mode gives each request a
// PeerInvokerImpl (peer_invoker_impl.h); command-line mode, which has no host
// to ask, gives a NoPeerInvoker that refuses every call.
//
// Implementations supply call(); the two whole-call helpers are built on it and
// are the same for all. Shared (std::shared_ptr); callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "trevik/cartridge_runtime/peer_call.h"
#include "trevik/cartridge_runtime/peer_response.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// One in-memory argument of a peer call.
struct PeerArgument {
  std::string media_urn;
  Bytes data;
};

class PeerInvoker {
 public:
  PeerInvoker() = default;
  PeerInvoker(const PeerInvoker&) = delete;
  PeerInvoker& operator=(const PeerInvoker&) = delete;
  virtual ~PeerInvoker() = default;

  // Opens a call of `cap_urn`: its REQ is on its way when this returns.
  virtual common::Result<PeerCall, RuntimeError> call(const std::string& cap_urn) const = 0;

  // call_with_bytes_and_meta() without meta.
  common::Result<PeerResponse, RuntimeError> call_with_bytes(
      const std::string& cap_urn, const std::vector<PeerArgument>& arguments) const;

  // The whole call: opens it, sends each argument in order as a single-value
  // stream whose STREAM_START carries `meta` (the same for every argument), and
  // finishes it. Blocks while an argument waits for send credit; returns as
  // soon as END is sent, without waiting for the peer. The first failure is
  // returned unchanged; the call is then left without END.
  common::Result<PeerResponse, RuntimeError> call_with_bytes_and_meta(
      const std::string& cap_urn, const std::vector<PeerArgument>& arguments,
      const std::optional<Meta>& meta) const;
};

// The invoker of command-line mode: every call fails with
// RuntimeError::PeerRequest "Peer invocation not supported in this context"
// before anything is sent.
class NoPeerInvoker final : public PeerInvoker {
 public:
  common::Result<PeerCall, RuntimeError> call(const std::string& cap_urn) const override;
};

}  // namespace trevik::cartridge_runtime
