/*
 * Lets one thread run an initialiser and makes the others block until its outcome is published.
 * The winner of claim() is recorded in a thread-local stack, which finish() pops, so a thread that
 * re-enters its own guard is caught instead of blocking.
 */
#include "formal/runtime/unit_guard.h"

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {
namespace {

// The guards whose initialiser runs on this thread, innermost last.
constexpr int kMaxNestedGuards = 8;
thread_local const UnitGuard* t_running[kMaxNestedGuards];
thread_local int t_depth = 0;

bool running_here(const UnitGuard* guard) {
  for (int i = 0; i < t_depth; ++i) {
    if (t_running[i] == guard) return true;
  }
  return false;
}

}  // namespace

bool UnitGuard::claim() {
  State expected = State::kNotRun;
  if (!state_.compare_exchange_strong(expected, State::kRunning, std::memory_order_acq_rel)) {
    return false;
  }
  // At most 8 guards may nest on one thread; a ninth is an internal panic, not a write past the
  // array.
  if (t_depth == kMaxNestedGuards) tarn_internal_panic_unreachable();
  t_running[t_depth++] = this;
  return true;
}

void UnitGuard::finish(const Outcome& outcome) {
  --t_depth;
  if (outcome) {
    state_.store(State::kDone, std::memory_order_release);
  } else {
    // The text must be stored before the state: a thread that reads kFailed dereferences failure_
    // without a null test.
    failure_.store(new std::string(outcome.error().message), std::memory_order_release);
    state_.store(State::kFailed, std::memory_order_release);
  }
  state_.notify_all();
}

UnitGuard::Outcome UnitGuard::wait_for_outcome() {
  if (state_.load(std::memory_order_acquire) == State::kRunning && running_here(this)) {
    tarn_internal_panic("the initialiser of a Tarn unit waited for itself");
  }
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  State s;
  // The loop leaves the final state in s, which picks the outcome below.
  while ((s = state_.load(std::memory_order_acquire)) == State::kRunning) {
    state_.wait(State::kRunning, std::memory_order_acquire);
  }
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  if (s == State::kDone) return {};
  return common::err(Failure{*failure_.load(std::memory_order_acquire)});
}

}  // namespace formal::runtime
