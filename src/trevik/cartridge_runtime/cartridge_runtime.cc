/*
 * Builds the runtime object and resolves cap URNs to op factories. with_manifest() validates the
 * manifest, creates the shared cells and registers the standard ops. Registrations sit in a map
 * keyed by their raw text; a lookup walks the whole map, parses each key and weighs it against the
 * request, so its cost grows with the number of registrations.
 */
#include "trevik/cartridge_runtime/cartridge_runtime.h"

#include "common/fatal.h"
#include "trevik/cartridge_runtime/handler_launcher.h"
#include "trevik/cartridge_runtime/host_mode.h"
#include "trevik/cartridge_runtime/pools_cell.h"
#include "trevik/cartridge_runtime/standard_ops.h"
#include "trevik/debug_text.h"
#include "trevik/io/frame_format.h"
#include "urn/cap_urn.h"
#include "urn/handler_choice.h"

namespace trevik::cartridge_runtime {

CartridgeRuntime CartridgeRuntime::with_manifest(CapManifest manifest) {
  if (auto valid = manifest.validate(); !valid.ok()) {
    common::fatal("Manifest validation failed - cartridge MUST declare CAP_IDENTITY: " +
                  debug_quoted(valid.error()));
  }
  CartridgeRuntime runtime;
  // The JSON is taken before the manifest is moved into the runtime below; after that move
  // `manifest` no longer holds usable content.
  std::string json = manifest.to_json_text();
  runtime.manifest_data_.assign(json.begin(), json.end());
  runtime.manifest_ = std::move(manifest);
  // Behind shared pointers, these cells keep their addresses when the runtime is moved, and a
  // thread holding a copy of the pointer keeps its cell alive.
  runtime.pools_ = std::make_shared<PoolsCell>();
  runtime.pool_notify_ = std::make_shared<Notifier>();
  runtime.drop_counters_ = std::make_shared<DropCounters>();
  runtime.straggler_counters_ = std::make_shared<StragglerCounters>();
  runtime.overruns_ = std::make_shared<std::atomic<uint64_t>>(0);
  runtime.live_policy_ = std::make_shared<LivePolicy>();
  runtime.limits_ = kOwnLimits;
  runtime.register_standard_caps();
  return runtime;
}

void CartridgeRuntime::register_op(std::string cap_urn, ops::OpFactory factory) {
  handlers_.insert_or_assign(std::move(cap_urn), std::move(factory));
}

// Each check also sees what the steps before it registered. A later register_op() under the same
// text replaces a standard op; under another text both stay, and the lookup decides between them.
void CartridgeRuntime::register_standard_caps() {
  if (!find_handler_with_pattern(kIdentityCapUrn)) {
    register_op_type<IdentityOp>(std::string(kIdentityCapUrn));
  }
  if (!find_handler_with_pattern(kDiscardCapUrn)) {
    register_op_type<DiscardOp>(std::string(kDiscardCapUrn));
  }
  if (!find_handler_with_pattern(kAdapterSelectionCapUrn)) {
    register_op_type<AdapterSelectionOp>(std::string(kAdapterSelectionCapUrn));
  }
}

common::Result<void, RuntimeError> CartridgeRuntime::run_cbor_mode() const {
  // The qualification is needed: the bare name would find this member function, which takes no
  // arguments.
  return cartridge_runtime::run_cbor_mode(*this, host_handler_launcher());
}

std::optional<HandlerMatch> CartridgeRuntime::find_handler_with_pattern(
    std::string_view cap_urn) const {
  auto request = urn::CapUrn::from_string(cap_urn);
  if (!request.ok()) return std::nullopt;
  // Remembers the closest specificity offered so far. For a request of specificity 4 and
  // candidates of 2, 6 and 5, the one of 5 is kept in whatever order the map yields them.
  urn::HandlerChoice choice(request->specificity());
  std::optional<HandlerMatch> best;
  for (const auto& [text, factory] : handlers_) {
    auto registered = urn::CapUrn::from_string(text);
    if (!registered.ok()) continue;
    // Tested before the offer, so that a registration unable to serve the request cannot displace
    // one that can.
    if (!registered->is_dispatchable(*request)) continue;
    if (choice.offer(registered->specificity()))
      best = HandlerMatch{registered->to_string(), factory};
  }
  return best;
}

std::optional<ops::OpFactory> CartridgeRuntime::find_handler(std::string_view cap_urn) const {
  std::optional<HandlerMatch> match = find_handler_with_pattern(cap_urn);
  if (!match) return std::nullopt;
  return std::move(match->factory);
}

}  // namespace trevik::cartridge_runtime
