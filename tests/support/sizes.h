// Sizes tests write out.
#pragma once

#include <cstdint>

namespace test_support {

inline constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace test_support
