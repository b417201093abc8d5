// Desired capacities: pool capacities the host asks for in a heartbeat, as a
// JSON object of pool name to capacity, and their application to the pools.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/result.h"
#include "trevik/cartridge_runtime/runtime_pools.h"

namespace trevik::cartridge_runtime {

// Pool name to capacity (0: no limit), in name order.
using DesiredCapacities = std::map<std::string, uint64_t>;

// The map held by the bytes: one JSON object whose values are integers from 0 to
// 2^64-1. Refused with "malformed desired-capacities map: <the parser's error>".
common::Result<DesiredCapacities, std::string> parse_desired_capacities(
    std::span<const uint8_t> json);

// Stores each capacity as its pool's configured capacity and applies it, in name
// order. Every name must be a pool of `pools`; otherwise the first unknown one (in
// name order) is refused with "unknown pool '<name>'" and nothing changes. The
// caller holds the pools cell's mutex.
common::Result<void, std::string> apply_desired_capacities(RuntimePools& pools,
                                                           const DesiredCapacities& desired);

}  // namespace trevik::cartridge_runtime
