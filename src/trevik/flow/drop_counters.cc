/*
 * Stores the reason-by-kind table as one flat array that slot indexes row after row.
 */
#include "trevik/flow/drop_counters.h"

#include "common/fatal.h"

namespace trevik {

size_t DropCounters::slot(size_t row, FrameType kind) {
  if (row >= kRows) common::fatal("a drop counter row is below DropCounters::kRows");
  // With K kinds, row 2 and kind index 3 give 2 * K + 3; an unchecked row 5 would lie past the
  // end.
  return row * FrameType::ALL.size() + kind.index();
}

void DropCounters::record(size_t row, FrameType kind) {
  counts_[slot(row, kind)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t DropCounters::get(size_t row, FrameType kind) const {
  return counts_[slot(row, kind)].load(std::memory_order_relaxed);
}

uint64_t DropCounters::row_total(size_t row) const {
  uint64_t sum = 0;
  for (FrameType kind : FrameType::ALL) sum += get(row, kind);
  return sum;
}

uint64_t DropCounters::total() const {
  uint64_t sum = 0;
  for (const auto& c : counts_) sum += c.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace trevik
