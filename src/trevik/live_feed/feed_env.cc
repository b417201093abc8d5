/*
 * Supplies the real clocks and a starter for threads that nobody joins, so a body must keep alive
 * whatever it uses.
 */
#include "trevik/live_feed/feed_env.h"

#include <system_error>
#include <thread>
#include <utility>

#include "common/fatal.h"

namespace trevik {

FeedEnv FeedEnv::system() {
  return FeedEnv{
      .monotonic_now = [] { return std::chrono::steady_clock::now(); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .spawn = spawn_detached,
  };
}

void spawn_detached(std::function<void()> body) {
  // Covers only the start: an exception that escapes `body` on the new thread ends the process
  // through std::terminate.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    common::fatal("failed to spawn thread");
  }
}

}  // namespace trevik
