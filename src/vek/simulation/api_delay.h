// DirectAccessClient: what the simulated backends offer beyond the CAS client interface, and
// the artificial latency every one of their operations begins with.
#pragma once

#include <cstdint>

#include "vek/api/client_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/vorb_format.h"

namespace vek::simulation {

struct ApiDelayRange {
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
};

// Returns at once for (0, 0); otherwise sleeps a number of milliseconds drawn uniformly from
// [min, max) with the thread's generator (min itself when both are equal, or when min exceeds
// max).
void apply_api_delay(const ApiDelayRange& range);

class DirectAccessClient {
 public:
  virtual ~DirectAccessClient() = default;
  // The vorb's parsed footer, or VORBNotFound.
  virtual api::ClientResult<core::VorbObject> vorb_footer(const core::DataHash& vorb_hash) = 0;
  virtual void apply_api_delay() = 0;
};

}  // namespace vek::simulation
