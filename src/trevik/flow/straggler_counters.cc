/*
 * Counts suppressed frames per kind and sums the counters whenever a total is asked for.
 */
#include "trevik/flow/straggler_counters.h"

namespace trevik {

uint64_t StragglerCounters::record(FrameType kind) {
  counts_[kind.index()].fetch_add(1, std::memory_order_relaxed);
  // The sum can include records other threads made meanwhile.
  return total();
}

uint64_t StragglerCounters::get(FrameType kind) const {
  return counts_[kind.index()].load(std::memory_order_relaxed);
}

uint64_t StragglerCounters::total() const {
  uint64_t sum = 0;
  for (const auto& c : counts_) sum += c.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace trevik
