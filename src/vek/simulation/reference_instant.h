// The reference instant of synthetic fetch URLs: issue times travel inside a URL as whole
// milliseconds since one process-wide monotonic instant, set on first use to a year before it
// (or to the moment of first use when the monotonic clock has not run that long).
#pragma once

#include <chrono>
#include <cstdint>

namespace vek::simulation {

using Instant = std::chrono::steady_clock::time_point;

// Set once, on the first call; thread-safe.
Instant REFERENCE_INSTANT();

// Whole milliseconds from the reference instant to `t`; 0 for an instant before it.
std::uint64_t millis_since_reference(Instant t);
// The reference instant plus `millis`; the latest representable instant when that overflows.
Instant instant_from_millis(std::uint64_t millis);
// Whole milliseconds from `issued` to now; 0 when `issued` lies ahead.
std::uint64_t age_millis(Instant issued);

}  // namespace vek::simulation
