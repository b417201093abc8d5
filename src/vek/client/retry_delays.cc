/*
 * Computes a back-off series in whole milliseconds: the constructor splits the base delay into a
 * growth base and a factor, and each call to next() multiplies the current power by the factor and
 * then raises the power. The object carries its position, so a new series needs a new object.
 */
#include "vek/client/retry_delays.h"

#include <algorithm>
#include <limits>

namespace vek::client {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Dividing first detects an overflow without causing one; the zero test keeps the division
  // valid.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}
}  // namespace

ExponentialRetryDelays::ExponentialRetryDelays(std::chrono::nanoseconds base_delay, uint64_t count,
                                               std::chrono::nanoseconds cap)
    : remaining_(count), cap_(cap) {
  auto base = std::max(base_delay, std::chrono::nanoseconds(0));
  uint64_t secs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(base).count());
  uint64_t millis =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(base).count());
  // For 2.5 s the base is 2 and the factor 2500 / 2 = 1250, so the first delay is 2 · 1250 = 2500
  // ms.
  base_ = std::max<uint64_t>(secs, 1);
  factor_ = std::max<uint64_t>(millis / base_, 1);
  current_ = base_;
}

std::optional<std::chrono::nanoseconds> ExponentialRetryDelays::next() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  uint64_t millis = saturating_mul(current_, factor_);
  // Beyond what nanoseconds can hold, the delay is above any cap.
  constexpr uint64_t kMaxMillis =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
  // The first test keeps the conversion to nanoseconds in the second from overflowing. Returning
  // here leaves the power unchanged, so later calls give the cap again.
  if (millis > kMaxMillis || std::chrono::milliseconds(millis) > cap_) return cap_;
  current_ = saturating_mul(current_, base_);
  return std::chrono::milliseconds(millis);
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, double factor) {
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(delay.count()) * factor));
}

}  // namespace vek::client
