// DropCounters: frames the cartridge runtime had to drop, counted by reason (a
// row) and frame kind (a column in FrameType::ALL order). The table has five
// rows; the frame sender counts in kChannelClosedRow, the other rows are left to
// the reasons the runtime distinguishes.
//
// Thread-safe: relaxed atomic counters that wrap modulo 2^64. Created with the
// runtime and shared (std::shared_ptr) with whatever counts or reports drops. A
// total read while others record is a sum of separate reads, not a snapshot.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "trevik/frame_type.h"

namespace trevik {

class DropCounters {
 public:
  static constexpr size_t kRows = 5;
  // Frames the frame sender could not hand to the writer because the outgoing
  // channel had already closed.
  static constexpr size_t kChannelClosedRow = 1;
  // Frames the writer could not send at all: too large for the connection, or
  // not encodable.
  static constexpr size_t kFrameRefusedRow = 2;

  DropCounters() = default;
  DropCounters(const DropCounters&) = delete;
  DropCounters& operator=(const DropCounters&) = delete;

  // Adds 1 under (row, kind). A row of kRows or more is a caller defect and
  // stops the process.
  void record(size_t row, FrameType kind);

  uint64_t get(size_t row, FrameType kind) const;
  // The sum of one row over all kinds.
  uint64_t row_total(size_t row) const;
  // The sum of all counters.
  uint64_t total() const;

 private:
  static size_t slot(size_t row, FrameType kind);

  std::array<std::atomic<uint64_t>, kRows * FrameType::ALL.size()> counts_{};
};

}  // namespace trevik
