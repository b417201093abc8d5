// CartridgeRuntime: the object a cartridge's entry point builds from its
// manifest, fills with op registrations and then runs. It holds the op
// registry, the validated manifest and its compact JSON (sent in the HELLO),
// the shared counters and cells that the running modes hand to their threads,
// and the cartridge's own protocol limits.
//
// Construction validates the manifest and installs the three standard ops.
// Registration happens before the runtime runs; afterwards the registry is only
// read, from any thread, without a lock. The shared cells are internally
// synchronised.
//
// The running modes live with the parts of the runtime that provide them
// (host frame mode: host_mode.h); this class holds what they read and offers
// them as its own entry points.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "ops/op.h"
#include "trevik/cartridge_runtime/command_outcome.h"
#include "trevik/cbor_value.h"
#include "trevik/credit/notifier.h"
#include "trevik/flow/drop_counters.h"
#include "trevik/flow/straggler_counters.h"
#include "trevik/limits.h"
#include "trevik/manifest.h"
#include "trevik/overrun_counter.h"
#include "trevik/policy.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

struct PoolsCell;

// The registration chosen to serve a request.
struct HandlerMatch {
  // The registered cap URN in canonical text (tag order and quoting may differ
  // from the text it was registered under).
  std::string cap_urn;
  ops::OpFactory factory;
};

class CartridgeRuntime {
 public:
  // The runtime for `manifest`, with the standard ops registered. A manifest
  // that fails validation stops the process with "Manifest validation failed -
  // cartridge MUST declare CAP_IDENTITY: " and the validation error quoted.
  static CartridgeRuntime with_manifest(CapManifest manifest);

  CartridgeRuntime(CartridgeRuntime&&) noexcept = default;
  CartridgeRuntime& operator=(CartridgeRuntime&&) noexcept = default;
  CartridgeRuntime(const CartridgeRuntime&) = delete;
  CartridgeRuntime& operator=(const CartridgeRuntime&) = delete;

  // Files `factory` under `cap_urn` exactly as written (not parsed here), in
  // place of an earlier factory under the same text. The same cap under another
  // text is another entry.
  void register_op(std::string cap_urn, ops::OpFactory factory);

  // register_op() with a factory making a default-constructed T.
  template <typename T>
  void register_op_type(std::string cap_urn) {
    register_op(std::move(cap_urn), [] { return ops::OpPtr(std::make_unique<T>()); });
  }

  // Registers the identity, discard and adapter-selection ops, in that order,
  // each unless some registration already serves its cap.
  void register_standard_caps();

  // The registration that serves a request for `cap_urn` best: among those that
  // can serve it, the least specific one at least as specific as the request,
  // else the most specific one below it. Nothing when the text is not a cap URN
  // or nobody serves it; unparsable registrations are passed over. Between two
  // equally close registrations the choice is not defined.
  std::optional<HandlerMatch> find_handler_with_pattern(std::string_view cap_urn) const;
  std::optional<ops::OpFactory> find_handler(std::string_view cap_urn) const;

  // Host frame mode on the process's standard streams (host_mode.h), with
  // handler tasks for the registered ops; returns when the host's input has
  // ended and everything has drained, or with the error that ended it.
  common::Result<void, RuntimeError> run_cbor_mode() const;

  // Runs the cartridge as its process arguments `args` (program path first) say:
  // host frame mode for the program path alone, command-line mode on the
  // process's standard streams for any other count (cli_mode.h). Returns what the
  // mode returns; the caller exits with status 0 after kSucceeded and 1 after an
  // error or an answer that reports a failure.
  common::Result<CommandOutcome, RuntimeError> run(const std::vector<std::string>& args) const;

  const std::unordered_map<std::string, ops::OpFactory>& handlers() const { return handlers_; }
  const std::optional<CapManifest>& manifest() const { return manifest_; }
  // The manifest as compact JSON.
  const Bytes& manifest_data() const { return manifest_data_; }
  const Limits& limits() const { return limits_; }

  // The request pools' cell: empty until host frame mode creates the pools.
  const std::shared_ptr<PoolsCell>& pools() const { return pools_; }
  const std::shared_ptr<Notifier>& pool_notify() const { return pool_notify_; }
  const std::shared_ptr<DropCounters>& drop_counters() const { return drop_counters_; }
  const std::shared_ptr<StragglerCounters>& straggler_counters() const {
    return straggler_counters_;
  }
  // Items that live-feed capture dropped because their consumer fell behind.
  const std::shared_ptr<OverrunCounter>& overruns() const { return overruns_; }
  const std::shared_ptr<LivePolicy>& live_policy() const { return live_policy_; }

 private:
  CartridgeRuntime() = default;

  std::unordered_map<std::string, ops::OpFactory> handlers_;
  Bytes manifest_data_;
  std::optional<CapManifest> manifest_;
  std::shared_ptr<PoolsCell> pools_;
  std::shared_ptr<Notifier> pool_notify_;
  std::shared_ptr<DropCounters> drop_counters_;
  std::shared_ptr<StragglerCounters> straggler_counters_;
  std::shared_ptr<OverrunCounter> overruns_;
  std::shared_ptr<LivePolicy> live_policy_;
  Limits limits_;
};

}  // namespace trevik::cartridge_runtime
