// A one-shot latch for tests: threads wait until the test opens it. Every wait
// is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits for open() (a minute at most; false then).
  bool wait() { return wait_for(std::chrono::seconds(60)); }
  // Waits for open() at most `limit`; false when it did not come.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace test_support
