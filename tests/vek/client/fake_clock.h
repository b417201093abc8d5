// A clock that moves only when a test advances it.
#pragma once

#include <atomic>
#include <chrono>

#include "vek/client/monotonic_clock.h"

namespace vek::client::testing {

class FakeClock final : public MonotonicClock {
 public:
  time_point now() const override {
    return time_point(std::chrono::hours(1)) + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

}  // namespace vek::client::testing
