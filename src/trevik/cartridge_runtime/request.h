// Request: what an op gets of the request it serves, found in its WetContext
// under "request": its output streams, its way to call other caps through the
// host, the runtime's network policy cell, and its input, which the op takes
// out once.
//
// Shared (std::shared_ptr) by the handler and the op, which may keep it after
// perform() returns. take_input() may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "trevik/cartridge_runtime/input_package.h"
#include "trevik/cartridge_runtime/response_outputs.h"
#include "trevik/policy.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// How an op calls another cap through the host (peer_invoker.h).
class PeerInvoker;

class Request {
 public:
  // The name a wet-context type mismatch gives for this type.
  static constexpr std::string_view kWetTypeName = "kestrane::trevik::cartridge_runtime::Request";

  Request(ResponseOutputs outputs, std::shared_ptr<PeerInvoker> peer,
          std::shared_ptr<LivePolicy> live_policy, InputPackage input)
      : outputs(std::move(outputs)),
        peer(std::move(peer)),
        live_policy(std::move(live_policy)),
        input_(std::move(input)) {}

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The request's input package; the first call takes it, every later call
  // fails with RuntimeError::Handler "Input already consumed".
  common::Result<InputPackage, RuntimeError> take_input();

  ResponseOutputs outputs;
  std::shared_ptr<PeerInvoker> peer;
  std::shared_ptr<LivePolicy> live_policy;

 private:
  std::mutex input_mu_;
  std::optional<InputPackage> input_ GUARDED_BY(input_mu_);
};

}  // namespace trevik::cartridge_runtime
