/*
 * Translates network policies to and from their words, holds the one in force and decides whether
 * a reach is allowed. NetworkAccess::allow reads the shared LivePolicy cell and answers with
 * success or a NetworkRefused, which words its own reason.
 */
#include "trevik/policy.h"

namespace trevik {

std::string_view to_string(NetworkPolicy p) {
  switch (p) {
    case NetworkPolicy::Offline:
      return "offline";
    case NetworkPolicy::NoTelemetry:
      return "no_telemetry";
    case NetworkPolicy::Full:
      return "full";
  }
  return "offline";
}

std::optional<NetworkPolicy> network_policy_from_wire(std::string_view text) {
  // Compares against to_string, so both directions share one set of words; a new policy must be
  // added to this list to be recognised.
  for (NetworkPolicy p :
       {NetworkPolicy::Offline, NetworkPolicy::NoTelemetry, NetworkPolicy::Full}) {
    if (to_string(p) == text) return p;
  }
  return std::nullopt;
}

std::string_view to_string(NetworkReach r) {
  switch (r) {
    case NetworkReach::OutsideService:
      return "an outside service";
    case NetworkReach::QuorvexServices:
      return "Quorvex's services";
    case NetworkReach::Analytics:
      return "analytics";
  }
  return "an outside service";
}

std::string NetworkRefused::to_string() const {
  if (const Forbidden* f = std::get_if<Forbidden>(&v_)) {
    // The `trevik::` is needed because the member to_string hides the free functions.
    return "the network policy is '" + std::string(trevik::to_string(f->policy)) +
           "', which does not allow reaching " + std::string(trevik::to_string(f->reach));
  }
  return "no network policy has been given to this cartridge, so nothing may reach " +
         std::string(trevik::to_string(std::get<NoPolicy>(v_).reach));
}

void LivePolicy::set(NetworkPolicy p) {
  // Stored one higher so that 0 can mean "none yet": Offline is 1, NoTelemetry 2 and Full 3.
  network_.store(static_cast<uint8_t>(static_cast<uint8_t>(p) + 1), std::memory_order_release);
}

std::optional<NetworkPolicy> LivePolicy::current() const {
  uint8_t v = network_.load(std::memory_order_acquire);
  // The bound 3 is Full plus one and must grow with the enum, or a new policy would read as none.
  if (v == 0 || v > 3) return std::nullopt;
  return static_cast<NetworkPolicy>(v - 1);
}

common::Result<void, NetworkRefused> NetworkAccess::allow(NetworkReach reach) const {
  // Read once per call, so the decision and the policy named in the refusal agree even if another
  // thread sets a new one.
  std::optional<NetworkPolicy> policy = live_->current();
  if (!policy) return common::err(NetworkRefused::NoPolicy{reach});
  switch (*policy) {
    case NetworkPolicy::Offline:
      return common::err(NetworkRefused::Forbidden{NetworkPolicy::Offline, reach});
    case NetworkPolicy::NoTelemetry:
      if (reach == NetworkReach::Analytics) {
        return common::err(NetworkRefused::Forbidden{NetworkPolicy::NoTelemetry, reach});
      }
      return {};
    case NetworkPolicy::Full:
      return {};
  }
  return {};
}

}  // namespace trevik
