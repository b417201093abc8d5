// Waiting in tests: poll a condition until it holds, with a generous deadline so a loaded
// machine never turns a slow pass into a failure.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(30);

// Waits until `pred` holds; false once `limit` has passed without it.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace test_support
