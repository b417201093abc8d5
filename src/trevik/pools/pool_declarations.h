// PoolDeclarations: the request pools a cartridge manifest declares, and the capacities it
// gives to pools.
//
// Three kinds of pool exist, each with its own namespace of names: every cap has an
// implicit singleton pool named by its canonical cap URN text; the manifest may declare
// named pools of its own caps; and the implicit pool "all" covers every request. A
// capacity of 0 means no limit.
//
// A plain value; copies are deep. The manifest keeps its declarations as declared (member
// and key spellings as written) and writes them that way; validated() only checks them
// and yields the normalised form the runtime builds its pools from.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "urn/cap_urn.h"

namespace trevik {

// The name of the implicit pool that covers every request.
inline constexpr std::string_view kAllCapsPool = "all";

struct PoolDeclarations {
  // Pool name to its member caps (cap URN texts in any spelling), in declared order.
  std::map<std::string, std::vector<std::string>> pools;
  // "all", a declared pool name or a cap URN (any spelling) to a capacity.
  std::map<std::string, std::uint64_t> capacities;

  // Whether neither map has an entry (the manifest then leaves the declarations out).
  bool empty() const { return pools.empty() && capacities.empty(); }

  // Checks the declarations against the manifest's caps (`caps`: every cap of every
  // group) and returns them normalised: members and cap-keyed capacities as the
  // canonical text of the cap they name. The first failing rule ends the check with its
  // message; pools are checked in name order, all pools before any capacity:
  //  - a pool named "all": "pool name '<name>' is reserved for the implicit all-caps pool"
  //  - a pool named by a parsable cap URN: "pool name '<name>' parses as a cap URN — ..."
  //  - a pool without members: "pool '<name>' declares no member caps"
  //  - a member that does not parse or names no manifest cap (the resolution messages)
  //  - a member listed twice: "pool '<name>' lists cap '<canonical>' more than once"
  //  - a capacity key that is not "all", a pool or a manifest cap: "capacity key ..."
  //  - two keys for one pool: "capacity for pool '<key>' is declared more than once ..."
  common::Result<PoolDeclarations, std::string> validated(
      const std::vector<urn::CapUrn>& caps) const;

  // The JSON object: "pools" (pool name to array of members) when there are pools, then
  // "capacities" (key to integer) when there are capacities; "{}" when empty. Keys in
  // byte order; texts as stored.
  nlohmann::ordered_json to_json() const;
  // Compact (the wire) and pretty (two-space indentation, the command line) texts.
  std::string to_json_text() const;
  std::string to_pretty_json_text() const;

  friend bool operator==(const PoolDeclarations&, const PoolDeclarations&) = default;
};

}  // namespace trevik
