// The run-once guard of a compiled unit's initialiser.
//
// States: not yet run, running, done, failed. The first caller of run() runs
// the initialiser; callers that arrive while it runs wait until it has
// finished and then see its outcome. Done is reached once; a failed run leaves
// the guard failed for good, and every later run() reports the same failure
// without running anything.
//
// The guard is constant-initialised (it may be a namespace-scope object used
// before dynamic initialisation); its failure text lives as long as the guard.
// Thread-safe. An initialiser that, on its own thread, runs its own guard
// again is the internal panic "the initialiser of a Tarn unit waited for
// itself" (it would wait forever).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"

namespace formal::runtime {

class UnitGuard {
 public:
  enum class State : std::uint8_t { kNotRun, kRunning, kDone, kFailed };

  // The failure of an initialiser: the text of the panic it raised.
  struct Failure {
    std::string message;
  };
  using Outcome = common::Result<void, Failure>;

  constexpr UnitGuard() = default;
  ~UnitGuard() { delete failure_.load(std::memory_order_acquire); }
  UnitGuard(const UnitGuard&) = delete;
  UnitGuard& operator=(const UnitGuard&) = delete;

  // Runs init (a callable returning Outcome) unless the guard has already run
  // it, and returns the guard's outcome. Cheap once done: one acquire load.
  template <typename Init>
  Outcome run(Init&& init) {
    State s = state_.load(std::memory_order_acquire);
    if (s == State::kDone) return {};
    if (s == State::kNotRun && claim()) {
      Outcome outcome = std::forward<Init>(init)();
      finish(outcome);
      return outcome;
    }
    return wait_for_outcome();
  }

  State state() const { return state_.load(std::memory_order_acquire); }

  // Threads currently waiting for the initialiser to finish (for tests).
  int waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  // Moves not-run to running; true for the one thread that did.
  bool claim();
  // Publishes the outcome and wakes the waiters.
  void finish(const Outcome& outcome);
  Outcome wait_for_outcome();

  std::atomic<State> state_{State::kNotRun};
  std::atomic<int> waiting_{0};
  // Set once, before the state becomes failed.
  std::atomic<const std::string*> failure_{nullptr};
};

}  // namespace formal::runtime
