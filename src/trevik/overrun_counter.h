// OverrunCounter: how many live-feed items were dropped because their consumer
// fell behind (the drop-oldest overrun policy). One per cartridge runtime, shared
// (std::shared_ptr) with every live feed it opens; the heartbeat answer reports
// the total as "overruns_total".
//
// A plain atomic: thread-safe, wraps modulo 2^64.
#pragma once

#include <atomic>
#include <cstdint>

namespace trevik {

using OverrunCounter = std::atomic<uint64_t>;

}  // namespace trevik
