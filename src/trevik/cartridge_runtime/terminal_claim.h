// TerminalClaim: decides, once per request, whether its handler or a cancel
// writes the request's terminal frame (END or ERR). Both sides try one atomic
// change from open; exactly one succeeds. Shared by the handler task and the
// routing loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace trevik::cartridge_runtime {

class TerminalClaim {
 public:
  // A new claim, open.
  static std::shared_ptr<TerminalClaim> open() { return std::make_shared<TerminalClaim>(); }

  // The cancel takes the claim: true when it did (the handler then sends no
  // terminal frame), false when the handler took it first.
  bool for_cancel() { return take(kCancel); }
  // The handler takes the claim: true when it did.
  bool for_handler() { return take(kHandler); }

 private:
  static constexpr uint8_t kOpen = 0;
  static constexpr uint8_t kHandler = 1;
  static constexpr uint8_t kCancel = 2;

  bool take(uint8_t by) {
    uint8_t expected = kOpen;
    return state_.compare_exchange_strong(expected, by, std::memory_order_acq_rel);
  }

  std::atomic<uint8_t> state_{kOpen};
};

}  // namespace trevik::cartridge_runtime
