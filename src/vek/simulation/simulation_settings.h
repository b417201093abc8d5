// The tunables of a simulated backend. Sessions use the defaults, which are fixed: fetch URLs
// never expire, dedup answers are the stored shard bytes, no latency, no limit on the ranges of
// one version-2 URL.
#pragma once

#include <cstdint>

#include "vek/simulation/api_delay.h"

namespace vek::simulation {

struct SimulationSettings {
  std::uint64_t url_expiration_ms = UINT64_MAX;  // fetch URLs older than this are expired
  std::uint64_t dedup_shard_expiry_s = 0;        // else dedup answers expire this far ahead
  ApiDelayRange api_delay{0, 0};                 // latency before each operation
  std::uint64_t ranges_per_fetch = UINT64_MAX;   // ranges one version-2 URL may carry
};

}  // namespace vek::simulation
