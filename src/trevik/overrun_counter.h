// OverrunCounter: how many live-feed items were dropped because their consumer
// fell behind (the drop-oldest overrun policy). One per cartridge runtime, shared
// (std::shared_ptr) with every live feed it opens; the heartbeat answer reports
// the total as "overruns_total".
//
// Thread-safe: one relaxed atomic counter that wraps modulo 2^64.
#pragma once

#include <atomic>
#include <cstdint>

namespace trevik {

class OverrunCounter {
 public:
  OverrunCounter() = default;
  OverrunCounter(const OverrunCounter&) = delete;
  OverrunCounter& operator=(const OverrunCounter&) = delete;

  // One more item dropped.
  void record() { count_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t total() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace trevik
