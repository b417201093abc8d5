// DirectAccessClient: what the simulated backends offer beyond the CAS client interface.
#pragma once

#include "vek/api/client_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/vorb_format.h"

namespace vek::simulation {

class DirectAccessClient {
 public:
  virtual ~DirectAccessClient() = default;
  // The vorb's parsed footer, or VORBNotFound.
  virtual api::ClientResult<core::VorbObject> vorb_footer(const core::DataHash& vorb_hash) = 0;
  // Waits the backend's artificial latency.
  virtual void apply_api_delay() = 0;
};

}  // namespace vek::simulation
