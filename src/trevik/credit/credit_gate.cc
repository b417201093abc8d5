/*
 * Keeps one credit balance as a formal state, replaced under the mutex by what the formal
 * definitions return, with the seal reason held beside it. The blocking acquire() loops over
 * try_acquire() and sleeps on the notifier between tries; grant(), close() and seal() make their
 * change under the lock and notify after releasing it, which sends sleepers round the loop again.
 */
#include "trevik/credit/credit_gate.h"

#include <utility>
#include <variant>

namespace trevik {

namespace fc = formal::credit;

CreditGate::CreditGate(uint64_t initial_credit) : state_(fc::gate::opened(initial_credit)) {}

CreditGate::CreditGate(fc::Gate state) : state_(std::move(state)) {}

common::Result<bool, CreditClosed> CreditGate::try_acquire(uint64_t n) {
  std::lock_guard lock(mu_);
  fc::Acquire answer = fc::gate::acquire(state_.clone(), n);
  if (auto* acquired = std::get_if<fc::Acquire::Acquired>(&answer.value)) {
    state_ = std::move(acquired->gate);
    return true;
  }
  if (auto* closed = std::get_if<fc::Acquire::Closed>(&answer.value)) {
    return common::err(CreditClosed{std::move(closed->reason)});
  }
  return false;
}

common::Result<void, CreditClosed> CreditGate::acquire(uint64_t n) {
  // A default stop_token can never be stopped, so the false answer cannot occur and only an error
  // needs passing on.
  auto taken = acquire(n, std::stop_token{});
  if (!taken.ok()) return common::err(std::move(taken).error());
  return {};
}

common::Result<bool, CreditClosed> CreditGate::acquire(uint64_t n, std::stop_token stop) {
  for (;;) {
    // Interest first: a grant or close that lands after this line, even before
    // the test below, moves the generation and ends the wait at once.
    Notifier::Generation seen = notifier_.generation();
    auto taken = try_acquire(n);
    if (!taken.ok() || *taken) return taken;
    {
      std::lock_guard lock(mu_);
      // Tested only after try_acquire() fell short, so remaining credit is spent first: sealed
      // with 2 credits, two acquire(1) calls succeed and the third gets the reason.
      if (sealed_) return common::err(CreditClosed{*sealed_});
    }
    if (!notifier_.wait_changed(seen, stop)) return false;
  }
}

void CreditGate::grant(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    state_ = fc::gate::grant(state_.clone(), n);
  }
  notifier_.notify_all();
}

void CreditGate::close(std::string reason) {
  {
    std::lock_guard lock(mu_);
    state_ = fc::gate::close(state_.clone(), std::move(reason));
  }
  notifier_.notify_all();
}

void CreditGate::seal(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (!sealed_) sealed_ = std::move(reason);
  }
  notifier_.notify_all();
}

fc::Gate CreditGate::state() const {
  std::lock_guard lock(mu_);
  return state_.clone();
}

}  // namespace trevik
