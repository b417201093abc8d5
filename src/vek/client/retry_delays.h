// The back-off schedule of one CAS call: at most `count` delays that grow
// geometrically from the base delay, each capped, before jitter.
//
// The growth base B is the base delay's whole seconds (at least 1), the factor
// F its whole milliseconds divided by B (at least 1); the n-th delay is
// B^n · F milliseconds until it exceeds the cap, which is then used from there
// on. So 3 s gives 3, 9, 27, 81, 243 s; 2.5 s gives 2.5, 5, 10, 20, 40 s; a base
// below 2 s gives the base delay every time (0 gives 1 ms). A plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vek::client {

class ExponentialRetryDelays {
 public:
  ExponentialRetryDelays(std::chrono::nanoseconds base_delay, uint64_t count,
                         std::chrono::nanoseconds cap);

  // The next delay, or none once `count` delays were given.
  std::optional<std::chrono::nanoseconds> next();

 private:
  uint64_t remaining_;
  uint64_t current_;
  uint64_t base_;
  uint64_t factor_;
  std::chrono::nanoseconds cap_;
};

inline ExponentialRetryDelays exponential_retry_delays(std::chrono::nanoseconds base_delay,
                                                       uint64_t count,
                                                       std::chrono::nanoseconds cap) {
  return ExponentialRetryDelays(base_delay, count, cap);
}

// A delay scaled by a random factor from [0, 1).
std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double factor);

}  // namespace vek::client
