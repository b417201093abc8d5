// The bound of the waits in the runtime tests: far longer than any of them takes, so that a
// loaded machine never turns a slow pass into a failure.
#pragma once

#include <chrono>

namespace vek::testing {

inline constexpr std::chrono::seconds kBound{20};

}  // namespace vek::testing
