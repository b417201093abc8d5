// FeedEnv: the clocks and the thread starter that live feeds run on.
//
// The system environment uses the monotonic and wall clocks and starts detached threads;
// tests put their own clocks in to move time by hand and their own starter to join the
// feed's threads. An environment is copied into each thread that uses it, so its functions
// must be callable from any thread and must stay valid while any feed started with it runs.
#pragma once

#include <chrono>
#include <functional>

namespace trevik {

struct FeedEnv {
  // The monotonic clock of feed deadlines.
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  // The wall clock of capture times.
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Runs `body` on a new thread of its own. A thread that cannot be started stops the
  // process with "failed to spawn thread".
  std::function<void(std::function<void()> body)> spawn;

  // The real clocks and detached, unnamed threads.
  static FeedEnv system();
};

// Starts `body` on a detached, unnamed thread, or stops the process with
// "failed to spawn thread".
void spawn_detached(std::function<void()> body);

}  // namespace trevik
