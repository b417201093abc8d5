// Duration: a span of time in whole seconds and nanoseconds, and its
// human-readable text form.
//
// The text is one or more terms, each a decimal number and a unit, added up:
// "1s", "200ms", "1h 30m", "2days", "1.5h"; "0" alone is zero. Blanks may stand
// before a term, between a number and its unit, and even between digits.
// Units (letter case matters: "m" minutes, "M" months):
//   ns nsec nanos | us µs usec | ms msec millis | s sec secs second seconds |
//   m min mins minute minutes | h hr hrs hour hours | d day days |
//   w wk wks week weeks | M month months (2,630,016 s) | y yr yrs year years
//   (31,557,600 s).
// A fraction must come out exact: whole seconds for hours and longer units,
// whole nanoseconds for minutes and shorter; nanoseconds take none. A total
// beyond 2^64 - 1 seconds does not read.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::config {

struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr Duration from_secs(uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(uint64_t ms) {
    return Duration{ms / 1000, static_cast<uint32_t>(ms % 1000 * 1'000'000)};
  }
  static constexpr Duration from_nanos(uint64_t ns) {
    return Duration{ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }

  // The span as std::chrono nanoseconds, saturating at their largest value.
  std::chrono::nanoseconds to_chrono() const;

  constexpr auto operator<=>(const Duration&) const = default;
};

// The duration that `text` describes, or nothing when it is not a duration text.
std::optional<Duration> parse_duration(std::string_view text);

// The debug form: the amount in the largest of s, ms, µs, ns that is not above
// it, with its fraction and no trailing zeros ("5s", "1.5s", "250ms", "0ns").
std::string duration_debug(Duration d);

}  // namespace vek::config
