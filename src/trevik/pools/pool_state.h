// PoolState: one request pool as the cartridge reports it to the host (in its HELLO frame
// and its heartbeat answers), and the JSON text of a set of them.
//
// Plain values; encoding is a pure function of its argument, done on a snapshot taken
// under the runtime's pools mutex.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace trevik {

struct PoolState {
  // The capacity the declarations give the pool; 0 when they give none.
  std::uint64_t declared = 0;
  // The capacity configured now: the declared one until the host asks for another.
  std::uint64_t configured = 0;
  // A further bound held for the pool, if any.
  std::optional<std::uint64_t> available;
  // Requests holding a slot of the pool now.
  std::uint64_t active = 0;
  // Requests held back at the pool.
  std::uint64_t queued = 0;
  // Canonical texts of the caps sharing the pool: a declared pool's members, every
  // registered cap for "all", none for a cap's own pool.
  std::vector<std::string> caps;

  // {"declared", "configured", ["available",] "active", "queued" [, "caps"]}: "available"
  // only when present, "caps" only when not empty.
  nlohmann::ordered_json to_json() const;
  // The compact text of to_json().
  std::string to_json_text() const;

  friend bool operator==(const PoolState&, const PoolState&) = default;
};

// A set of pool states: pool name to state, in byte order of the names.
using PoolStates = std::map<std::string, PoolState>;

// The compact JSON object of the states, one entry per pool in name order; "{}" when
// empty. Never fails.
std::string encode_pool_states(const PoolStates& states);

}  // namespace trevik
