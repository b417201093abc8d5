#include "vek/simulation/reference_instant.h"

namespace vek::simulation {

namespace {

constexpr std::chrono::seconds kLookBack{31'536'000};

Instant compute_reference() {
  Instant now = std::chrono::steady_clock::now();
  // The monotonic clock counts from an unspecified start (boot on Linux); an instant before that
  // start is not one the clock can name.
  if (now.time_since_epoch() < kLookBack) return now;
  return now - kLookBack;
}

std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Instant REFERENCE_INSTANT() {
  static const Instant reference = compute_reference();
  return reference;
}

std::uint64_t millis_since_reference(Instant t) { return whole_millis(t - REFERENCE_INSTANT()); }

Instant instant_from_millis(std::uint64_t millis) {
  const Instant base = REFERENCE_INSTANT();
  using std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<milliseconds>(Instant::max() - base).count();
  if (millis > static_cast<std::uint64_t>(room)) return Instant::max();
  return base + milliseconds(static_cast<std::int64_t>(millis));
}

std::uint64_t age_millis(Instant issued) {
  return whole_millis(std::chrono::steady_clock::now() - issued);
}

}  // namespace vek::simulation
