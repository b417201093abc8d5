// The artificial latency every operation of a simulated backend begins with.
#pragma once

#include <cstdint>

namespace vek::simulation {

struct ApiDelayRange {
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
};

// Returns at once for (0, 0); otherwise sleeps a number of milliseconds drawn uniformly from
// [min, max) with the thread's generator (min itself when both are equal, or when min exceeds
// max).
void apply_api_delay(const ApiDelayRange& range);

}  // namespace vek::simulation
