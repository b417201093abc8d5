/*
 * Runs a thread that shares ownership of the sink and alternates between asking it and a timed
 * wait.
 */
#include "cartridge/manager/cancel_watch.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

namespace cartridge {

CancelWatch::CancelWatch(std::shared_ptr<VantorelProgressCallback> sink,
                         std::chrono::milliseconds interval) {
  try {
    thread_ = std::jthread([sink = std::move(sink), interval](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any woken;
      std::unique_lock lock(mu);
      while (!done.stop_requested() && !sink->stop_token().stop_requested()) {
        (void)sink->should_cancel();
        // The predicate is always false, so destroying the watch ends the wait at once, while a
        // stopped sink token is noticed only after the interval.
        woken.wait_for(lock, done, interval, [] { return false; });
      }
    });
  } catch (const std::system_error&) {
    // No thread: the download asks the sink itself, between its transfers.
  }
}

}  // namespace cartridge
