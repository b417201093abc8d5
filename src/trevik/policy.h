// The host's network policy and the checks made before every network request.
//
// The host names a policy in its POLICY frame; the runtime keeps it in one shared
// LivePolicy cell, and code about to reach the network asks a NetworkAccess bound
// to that cell first. Until a policy arrives nothing may reach the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace trevik {

enum class NetworkPolicy : uint8_t { Offline = 0, NoTelemetry = 1, Full = 2 };

// "offline", "no_telemetry", "full": the display text is also the wire word.
std::string_view to_string(NetworkPolicy p);
// The policy whose wire word is exactly `text` (case matters).
std::optional<NetworkPolicy> network_policy_from_wire(std::string_view text);

// What a network request reaches.
enum class NetworkReach : uint8_t { OutsideService = 0, QuorvexServices = 1, Analytics = 2 };

// "an outside service", "Quorvex's services", "analytics".
std::string_view to_string(NetworkReach r);

// Why a reach was refused.
class NetworkRefused {
 public:
  // The policy in force does not allow the reach.
  struct Forbidden {
    NetworkPolicy policy;
    NetworkReach reach;
    bool operator==(const Forbidden&) const = default;
  };
  // No policy has been given yet.
  struct NoPolicy {
    NetworkReach reach;
    bool operator==(const NoPolicy&) const = default;
  };
  using Variant = std::variant<Forbidden, NoPolicy>;

  NetworkRefused() : v_(NoPolicy{NetworkReach::OutsideService}) {}
  NetworkRefused(Forbidden v) : v_(v) {}
  NetworkRefused(NoPolicy v) : v_(v) {}

  const Variant& variant() const { return v_; }
  bool is_no_policy() const { return std::holds_alternative<NoPolicy>(v_); }

  // "the network policy is '{policy}', which does not allow reaching {reach}" or
  // "no network policy has been given to this cartridge, so nothing may reach {reach}".
  std::string to_string() const;

  bool operator==(const NetworkRefused&) const = default;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const NetworkRefused& e) {
  return os << e.to_string();
}

// The shared policy cell: one atomic byte, 0 until a policy is set, else the
// policy's index plus one. Lock-free; any thread may set or read it. A store
// (release) is seen by every read (acquire) that starts after it.
class LivePolicy {
 public:
  LivePolicy() = default;
  LivePolicy(const LivePolicy&) = delete;
  LivePolicy& operator=(const LivePolicy&) = delete;

  // Replaces the policy in force. There is no way back to "no policy".
  void set(NetworkPolicy p);
  std::optional<NetworkPolicy> current() const;

 private:
  std::atomic<uint8_t> network_{0};
};

// A cheap, copyable handle on a shared LivePolicy. Each allow() reads the cell
// afresh, so a policy set later takes effect on the next call.
class NetworkAccess {
 public:
  explicit NetworkAccess(std::shared_ptr<const LivePolicy> live) : live_(std::move(live)) {}

  common::Result<void, NetworkRefused> allow(NetworkReach reach) const;

 private:
  std::shared_ptr<const LivePolicy> live_;
};

}  // namespace trevik
