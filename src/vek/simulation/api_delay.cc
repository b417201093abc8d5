/*
 * Sleeps for a random time within a given range to imitate a slow service.
 */
#include "vek/simulation/api_delay.h"

#include <chrono>
#include <random>
#include <thread>

namespace vek::simulation {

void apply_api_delay(const ApiDelayRange& range) {
  if (range.min_ms == 0 && range.max_ms == 0) return;
  std::uint64_t ms = range.min_ms;
  if (range.min_ms < range.max_ms) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The distribution includes its upper bound, hence the - 1: (10, 20) draws 10 to 19.
    ms = std::uniform_int_distribution<std::uint64_t>(range.min_ms, range.max_ms - 1)(rng);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vek::simulation
