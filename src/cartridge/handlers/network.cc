/*
 * Moves the cell from empty through filling to filled, so that a value is readable only once it is
 * fully built.
 */
#include "cartridge/handlers/network.h"

#include <utility>

#include "common/fatal.h"

namespace cartridge {

constinit NetworkCell NETWORK;

void NetworkCell::set(trevik::NetworkAccess access) {
  std::uint8_t expected = kEmpty;
  if (!state_.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) {
    common::fatal(kNetworkSetTwice);
  }
  access_.emplace(std::move(access));
  // The release pairs with the acquire in get(): a reader that sees kFilled also sees the finished
  // access_.
  state_.store(kFilled, std::memory_order_release);
}

const trevik::NetworkAccess& NetworkCell::get() const {
  if (state_.load(std::memory_order_acquire) != kFilled) common::fatal(kNetworkUnset);
  return *access_;
}

}  // namespace cartridge
