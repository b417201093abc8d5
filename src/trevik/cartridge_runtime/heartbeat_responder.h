// HeartbeatResponder: answers the host's HEARTBEAT frames on the reader thread,
// without waiting for the routing loop or the handlers.
//
// A heartbeat may carry "desired_capacities" (a byte string holding a JSON
// object of pool name to capacity); they are applied to the pools before the
// reply is built, and raised capacities take effect at the routing loop's next
// admission pass. The reply reports the process's memory use, the runtime's
// drop, straggler and overrun counters and the pools' state.
//
// Holds shared handles to the runtime's pools cell and counters. answer() takes
// the pools mutex at most twice, never while holding anything else; the
// counters are read without a lock, so one reply's totals need not be a
// consistent cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/memory_footprint.h"
#include "trevik/overrun_counter.h"
#include "trevik/cartridge_runtime/pools_cell.h"
#include "trevik/flow/drop_counters.h"
#include "trevik/flow/straggler_counters.h"
#include "trevik/frame.h"

namespace trevik::cartridge_runtime {

class HeartbeatResponder {
 public:
  // Where the memory figures come from; the process's own by default.
  using FootprintSource = std::function<std::optional<platform::MemoryFootprint>()>;

  HeartbeatResponder(std::shared_ptr<PoolsCell> pools, std::shared_ptr<DropCounters> drops,
                     std::shared_ptr<StragglerCounters> stragglers,
                     std::shared_ptr<OverrunCounter> overruns,
                     FootprintSource footprint = platform::process_memory_footprint);

  // The frame to send back for a received HEARTBEAT: the reply, or an ERR
  // "UNKNOWN_POOL" (class internal, "desired capacities refused: <why>") when its
  // desired capacities are malformed or name a pool that does not exist, in which
  // case no pool changes and no reply is due. A "desired_capacities" of another
  // CBOR type than a byte string is ignored, as is all other meta.
  Frame answer(const Frame& heartbeat) const;

 private:
  std::shared_ptr<PoolsCell> pools_;
  std::shared_ptr<DropCounters> drops_;
  std::shared_ptr<StragglerCounters> stragglers_;
  std::shared_ptr<OverrunCounter> overruns_;
  FootprintSource footprint_;
};

}  // namespace trevik::cartridge_runtime
