/*
 * Supplies steady time and turns it into milliseconds since an instant fixed once per clock
 * object.
 */
#include "vek/client/monotonic_clock.h"

namespace vek::client {

namespace {
class SystemClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

uint64_t MonotonicClock::millis_since_reference() {
  // When several threads make the first call together, one sets the reference and the others wait,
  // so they all measure from the same instant.
  std::call_once(reference_once_, [this] { reference_ = now(); });
  auto elapsed = now() - reference_;
  // A replaced clock may step backwards; without this check the negative count would wrap to a
  // huge unsigned value. Fractions are cut off, so 1999 microseconds give 1.
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::shared_ptr<MonotonicClock> MonotonicClock::system() {
  static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace vek::client
