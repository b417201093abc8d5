// MonotonicClock: the clock the concurrency controller and its permits read,
// replaceable so that tests step time by hand instead of waiting for it.
//
// Besides the time, a clock keeps the reference instant of partial progress
// reports: the first call of millis_since_reference() on it fixes that instant.
// The system clock is one object for the whole process, so its reference
// instant is process-wide. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vek::client {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;

  // Whole milliseconds from the reference instant to now, 0 when now lies before it.
  uint64_t millis_since_reference();

  // The steady clock of the process.
  static std::shared_ptr<MonotonicClock> system();

 private:
  std::once_flag reference_once_;
  time_point reference_{};
};

}  // namespace vek::client
