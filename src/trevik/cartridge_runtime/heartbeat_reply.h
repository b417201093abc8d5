// The HEARTBEAT frame with which the cartridge answers a host's heartbeat.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/memory_footprint.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/pools/pool_state.h"

namespace trevik::cartridge_runtime {

// What one reply reports. The counters are totals read when the reply is built.
struct HeartbeatFigures {
  std::optional<platform::MemoryFootprint> footprint;  // absent when it could not be read
  uint64_t drops_total = 0;
  uint64_t stragglers_total = 0;
  uint64_t overruns_total = 0;
  PoolStates pools;
};

// A HEARTBEAT with the heartbeat's id, no routing id and no payload, whose meta
// holds "footprint_mb" and "rss_mb" (whole MiB, rounded down; both left out
// without a footprint), "drops_total", "stragglers_total", "overruns_total"
// (unsigned integers) and "pools" (the JSON text of the pool states, as a byte
// string).
Frame heartbeat_reply(const MessageId& id, const HeartbeatFigures& figures);

}  // namespace trevik::cartridge_runtime
