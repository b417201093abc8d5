// Waiting for another thread to reach a state that it does not signal, such as
// being blocked inside a credit gate. Yields instead of sleeping: the order of
// events comes from the state itself, never from a guessed duration. A state
// that is not reached within a minute is a fault: the test process stops with
// a message rather than hang until its ctest timeout.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <thread>

namespace trevik::testing {

template <typename Pred>
void await(Pred pred, std::source_location where = std::source_location::current()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "%s:%u: awaited state not reached within 60 s\n", where.file_name(),
                   static_cast<unsigned>(where.line()));
      std::abort();
    }
    std::this_thread::yield();
  }
}

}  // namespace trevik::testing
