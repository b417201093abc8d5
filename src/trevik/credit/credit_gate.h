// CreditGate: the sending side of one output stream's credit. A writer takes one
// credit per CHUNK it sends and waits while the gate has too little; the peer's
// CREDIT frames add credit (through the CreditRouter); closing the gate ends
// every wait, for good.
//
// The gate holds the formal gate state behind one mutex and passes a copy of it
// through the formal credit definitions on every call, storing what they return.
// No lock is held while a writer waits: waiting goes through a Notifier, whose
// interest is registered before the state is tested, so no grant or close is
// missed.
//
// Thread-safe. Shared (std::shared_ptr) between the output stream that spends
// it and the router that grants to it. Lock order: a router's map before a
// gate's state, and a gate's state is released before its waiters are woken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "formal/generated/credit.h"
#include "trevik/credit/credit_closed.h"
#include "trevik/credit/notifier.h"

namespace trevik {

class CreditGate {
 public:
  // A gate opened with `initial_credit` credits (formal Gate.opened).
  explicit CreditGate(uint64_t initial_credit);
  // A gate starting from a formal state built by the caller.
  explicit CreditGate(formal::credit::Gate state);

  CreditGate(const CreditGate&) = delete;
  CreditGate& operator=(const CreditGate&) = delete;

  // Takes n credits, all or nothing: true when taken; false when the gate holds
  // fewer (nothing changes); CreditClosed when the gate is closed.
  common::Result<bool, CreditClosed> try_acquire(uint64_t n);

  // Waits until n credits can be taken and takes them; CreditClosed as soon as
  // the gate is closed (also while waiting).
  common::Result<void, CreditClosed> acquire(uint64_t n);

  // As acquire(), but gives up waiting when `stop` is requested: true when the
  // credits were taken, false when the wait was stopped (nothing taken). Credit
  // that is there at the call is taken even if stop was already requested.
  common::Result<bool, CreditClosed> acquire(uint64_t n, std::stop_token stop);

  // Adds n credits (dropped by a closed gate), then wakes every waiter.
  void grant(uint64_t n);

  // Closes the gate with `reason`; a gate already closed keeps its first reason.
  // Then wakes every waiter.
  void close(std::string reason);

  // Seals the gate: no credit can reach it any more (the peer has stopped
  // sending), so credit it still holds may be spent, but a writer that would
  // wait gets CreditClosed with `reason` instead, now and later. A gate already
  // sealed keeps its first reason; a closed gate answers with its own reason.
  // Then wakes every waiter.
  void seal(std::string reason);

  // A copy of the current formal state.
  formal::credit::Gate state() const;

  // Writers blocked in acquire() now (for diagnostics and tests).
  size_t waiting() const { return notifier_.waiting(); }

 private:
  mutable std::mutex mu_;
  formal::credit::Gate state_ GUARDED_BY(mu_);
  std::optional<std::string> sealed_ GUARDED_BY(mu_);
  Notifier notifier_;
};

}  // namespace trevik
