/*
 * Turns the system clock's reading into unsigned seconds, clamping negatives first because the
 * cast would wrap them.
 */
#include "cartridge/store/unix_time.h"

#include <chrono>

namespace cartridge {

uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace cartridge
