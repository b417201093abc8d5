// NETWORK: the process-wide network access of every model operation.
//
// The program entry fills it once, before it registers the ops and runs the runtime, with a
// handle on the runtime's live policy; the handlers read it for each request. The handle is
// shared, not a snapshot: a policy the host sends later is what the next reader sees.
//
// Filling and reading are thread-safe; a read that starts after the fill has returned sees
// the filled value.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "trevik/policy.h"

namespace cartridge {

inline constexpr std::string_view kNetworkSetTwice =
    "the network policy is given once, before the runtime runs";
inline constexpr std::string_view kNetworkUnset =
    "main gives the runtime's network policy before the runtime runs";

class NetworkCell {
 public:
  constexpr NetworkCell() = default;
  NetworkCell(const NetworkCell&) = delete;
  NetworkCell& operator=(const NetworkCell&) = delete;

  // Fills the cell. A second fill, even a concurrent one, stops the program with
  // kNetworkSetTwice; the first value stays.
  void set(trevik::NetworkAccess access);

  // The value. Reading an empty cell stops the program with kNetworkUnset.
  const trevik::NetworkAccess& get() const;

  bool is_set() const { return state_.load(std::memory_order_acquire) == kFilled; }

 private:
  enum : std::uint8_t { kEmpty, kFilling, kFilled };

  std::atomic<std::uint8_t> state_{kEmpty};
  // Written once, between kFilling and kFilled; read only after kFilled.
  std::optional<trevik::NetworkAccess> access_;
};

// The process's cell.
extern constinit NetworkCell NETWORK;

}  // namespace cartridge
