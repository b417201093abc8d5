// CreditWindow: the receiving side of one input stream's credit. It counts the
// CHUNKs that arrive against the credit this side gave, and the items its
// consumer takes, and says how much credit to send back (in a CREDIT frame) and
// when.
//
// The window holds the formal window state behind one mutex and passes a copy
// through the formal credit definitions on every call; the new state is stored
// before a result is returned. Nobody waits on a window.
//
// Thread-safe; owned by its input stream.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/thread_annotations.h"
#include "formal/generated/credit.h"

namespace trevik {

class CreditWindow {
 public:
  // A window over `initial_credit` credits (formal Window.opened).
  explicit CreditWindow(uint64_t initial_credit);
  // A window starting from a formal state built by the caller.
  explicit CreditWindow(formal::credit::Window state);

  CreditWindow(const CreditWindow&) = delete;
  CreditWindow& operator=(const CreditWindow&) = delete;

  // A CHUNK arrived. True means overrun: the peer had no credit left; the
  // window is unchanged. False means accepted.
  bool arrive();

  // The consumer took one item: the credit to send back now, absent when none
  // is due yet (credit goes back in batches of the window's threshold).
  std::optional<uint64_t> consumed();

  // A chunk was folded into an item still being assembled: its credit goes back
  // at once, so the result is always 1.
  uint64_t continued();

  // Gives back everything owed; absent when nothing is owed.
  std::optional<uint64_t> flush();

  // A copy of the current formal state.
  formal::credit::Window state() const;

 private:
  // Stores the granted window and returns its grant.
  uint64_t store(formal::credit::Granted granted) REQUIRES(mu_);

  mutable std::mutex mu_;
  formal::credit::Window state_ GUARDED_BY(mu_);
};

}  // namespace trevik
