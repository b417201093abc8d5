// TerminalClaim: decides who writes a running request's single terminal frame.
// Its handler task (END or ERR) and a cancel from the host (the cancel ERR,
// sent by the routing loop once the handler has finished) may both try; each
// side makes one atomic compare-and-set from "open", so exactly one of them
// wins, however the two race.
//
// A claim is a shared handle: copies share one state. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace trevik::cartridge_runtime {

class TerminalClaim {
 public:
  enum class Holder : uint8_t {
    kOpen = 0,     // nobody has claimed the terminal frame
    kHandler = 1,  // the handler task sends its END or ERR
    kCancel = 2,   // the routing loop sends the cancel ERR after the handler finished
  };

  // A new claim, open.
  static TerminalClaim open() { return TerminalClaim(); }

  // The cancel's claim: true when this call took the open claim.
  bool for_cancel() const { return take(Holder::kCancel); }
  // The handler's claim: true when this call took the open claim.
  bool for_handler() const { return take(Holder::kHandler); }

  Holder holder() const { return static_cast<Holder>(state_->load(std::memory_order_acquire)); }

 private:
  TerminalClaim() : state_(std::make_shared<std::atomic<uint8_t>>(0)) {}

  bool take(Holder by) const {
    uint8_t expected = static_cast<uint8_t>(Holder::kOpen);
    return state_->compare_exchange_strong(expected, static_cast<uint8_t>(by),
                                           std::memory_order_acq_rel);
  }

  std::shared_ptr<std::atomic<uint8_t>> state_;
};

}  // namespace trevik::cartridge_runtime
