// Waiting for another thread to reach a state that it does not signal, such as
// being blocked inside a credit gate. Yields instead of sleeping: the order of
// events comes from the state itself, never from a guessed duration, and a test
// that never gets there hits its ctest timeout.
#pragma once

#include <thread>

namespace trevik::testing {

template <typename Pred>
void await(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace trevik::testing
