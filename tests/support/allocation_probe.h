// Watches the sizes of heap allocations made while armed, so a test can show
// that a decoder never allocates what a hostile length field claims.
//
// Works under AddressSanitizer (through its malloc hooks); elsewhere
// available() is false and tests should skip. Not for concurrent use: arm it
// only around single-threaded work.
#pragma once

#include <cstddef>

namespace test_support {

class AllocationProbe {
 public:
  static bool available();

  // Starts recording; the largest allocation seen so far is reset.
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest single allocation since construction, in bytes.
  size_t largest() const;
};

}  // namespace test_support
