/*
 * Parses duration texts made of number-and-unit terms, and prints durations in their debug form.
 * Parsing adds exact integer nanoseconds in 128 bits and splits the sum into seconds and
 * nanoseconds only at the end, so no floating-point rounding enters. A term that is malformed,
 * inexact or too large makes the whole text fail.
 */
#include "vek/runtime/config/duration.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace vek::config {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kNanosPerSec = 1'000'000'000;

struct Unit {
  std::string_view name;
  // Exactly one of the two is set: units of minutes and shorter count in
  // nanoseconds, hours and longer in seconds.
  uint64_t nanos;
  uint64_t secs;
};

// Names are compared whole and with their letter case, so the order of entries does not matter and
// "m" never shadows "min" or "M".
constexpr std::array<Unit, 40> kUnits = {{
    {"ns", 1, 0},
    {"nsec", 1, 0},
    {"nanos", 1, 0},
    {"us", 1'000, 0},
    {"\xC2\xB5s", 1'000, 0},  // µs
    {"usec", 1'000, 0},
    {"ms", 1'000'000, 0},
    {"msec", 1'000'000, 0},
    {"millis", 1'000'000, 0},
    {"s", kNanosPerSec, 0},
    {"sec", kNanosPerSec, 0},
    {"secs", kNanosPerSec, 0},
    {"second", kNanosPerSec, 0},
    {"seconds", kNanosPerSec, 0},
    {"m", 60 * kNanosPerSec, 0},
    {"min", 60 * kNanosPerSec, 0},
    {"mins", 60 * kNanosPerSec, 0},
    {"minute", 60 * kNanosPerSec, 0},
    {"minutes", 60 * kNanosPerSec, 0},
    {"h", 0, 3'600},
    {"hr", 0, 3'600},
    {"hrs", 0, 3'600},
    {"hour", 0, 3'600},
    {"hours", 0, 3'600},
    {"d", 0, 86'400},
    {"day", 0, 86'400},
    {"days", 0, 86'400},
    {"w", 0, 604'800},
    {"wk", 0, 604'800},
    {"wks", 0, 604'800},
    {"week", 0, 604'800},
    {"weeks", 0, 604'800},
    {"M", 0, 2'630'016},
    {"month", 0, 2'630'016},
    {"months", 0, 2'630'016},
    {"y", 0, 31'557'600},
    {"yr", 0, 31'557'600},
    {"yrs", 0, 31'557'600},
    {"year", 0, 31'557'600},
    {"years", 0, 31'557'600},
}};

const Unit* find_duration_unit(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (std::isalpha(c)) return true;
  // The micro sign (U+00B5) is the one letter beyond ASCII that a unit holds.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB5;
}
// Valid only where is_letter() has just said yes: there a 0xC2 byte is known to be followed by the
// second byte of the micro sign.
size_t letter_size(std::string_view text, size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 ? 2 : 1;
}

// Running total in nanoseconds; 128 bits hold every total whose seconds fit 64 bits.
constexpr u128 kMaxTotal = (static_cast<u128>(UINT64_MAX) + 1) * kNanosPerSec - 1;

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
  // This is 9,223,372,036 seconds. The product below therefore fits in 64 bits, and the
  // nanoseconds need their own check: at that many seconds, up to 854,775,807 of them still fit.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(INT64_MAX) / kNanosPerSec;
  if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
  int64_t total = static_cast<int64_t>(secs * kNanosPerSec);
  if (total > INT64_MAX - nanos) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(total + nanos);
}

std::optional<Duration> parse_duration(std::string_view text) {
  // The one text accepted without a unit; " 0" goes through the loop and fails for want of one.
  if (text == "0") return Duration{};
  u128 total = 0;
  size_t i = 0;
  size_t terms = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && is_blank(text[i])) ++i;
    if (i == n) break;
    if (!is_digit(text[i])) return std::nullopt;
    // The number: digits, then an optional point and fraction digits; blanks
    // between them are skipped.
    u128 whole = 0;
    std::string fraction;
    bool point = false;
    // Blanks do not end the number, so "1 000ms" reads as 1000 ms.
    while (i < n) {
      char c = text[i];
      if (is_digit(c)) {
        if (point) {
          fraction += c;
        } else {
          whole = whole * 10 + static_cast<unsigned>(c - '0');
          // Checking after every digit keeps `whole` within 64 bits, so neither the next step nor
          // the later scaling by a unit can overflow 128 bits.
          if (whole > static_cast<u128>(UINT64_MAX)) return std::nullopt;
        }
      } else if (c == '.') {
        if (point) return std::nullopt;
        point = true;
      } else if (!is_blank(c)) {
        break;
      }
      ++i;
    }
    size_t unit_start = i;
    while (i < n && is_letter(text, i)) i += letter_size(text, i);
    if (unit_start == i) return std::nullopt;  // no unit, or a stray character
    const Unit* unit = find_duration_unit(text.substr(unit_start, i - unit_start));
    if (unit == nullptr) return std::nullopt;
    // A term may be followed directly by the next number, as in "1h30m", but not by punctuation,
    // as in "1h,30m".
    if (i < n && !is_digit(text[i]) && !is_blank(text[i])) return std::nullopt;

    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // The point itself is refused, not just a fraction: "1.0ns" fails, whereas "1.0us" and "1.us"
    // read as one microsecond.
    if (point && unit->nanos == 1) return std::nullopt;
    // A fraction that is exact in either scale has at most 11 significant
    // digits; more never comes out whole.
    if (fraction.size() > 18) return std::nullopt;
    // The fraction becomes numerator / denominator. For "1.5h" that is 5 / 10: 5 * 3600 / 10 gives
    // 1800, added to 3600 for 5400 seconds. "0.0001h" would be 0.36 seconds, leaves a remainder,
    // and is refused.
    u128 numerator = 0;
    u128 denominator = 1;
    for (char c : fraction) {
      numerator = numerator * 10 + static_cast<unsigned>(c - '0');
      denominator *= 10;
    }
    u128 term;
    if (unit->secs != 0) {
      u128 frac_secs = numerator * unit->secs;
      if (frac_secs % denominator != 0) return std::nullopt;
      term = (whole * unit->secs + frac_secs / denominator) * kNanosPerSec;
    } else {
      u128 frac_nanos = numerator * unit->nanos;
      if (frac_nanos % denominator != 0) return std::nullopt;
      term = whole * unit->nanos + frac_nanos / denominator;
    }
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (term > kMaxTotal || total > kMaxTotal - term) return std::nullopt;
    total += term;
    ++terms;
  }
  // Empty or all-blank text gets here without a term and is not a zero duration.
  if (terms == 0) return std::nullopt;
  return Duration{static_cast<uint64_t>(total / kNanosPerSec),
                  static_cast<uint32_t>(total % kNanosPerSec)};
}

std::string duration_debug(Duration d) {
  auto with_fraction = [](uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
    std::string text = fmt::format("{}", whole);
    if (fraction != 0) {
      // Padding to the full width keeps leading zeros: 5,000,000 ns after 1 s becomes "005000000",
      // trimmed to "005", giving "1.005s". The trimming loop stops because the fraction is not
      // zero.
      std::string decimals = fmt::format("{:0{}}", fraction, digits);
      while (decimals.back() == '0') decimals.pop_back();
      text += '.' + decimals;
    }
    return text + std::string(unit);
  };
  if (d.secs > 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\xC2\xB5s");
  return fmt::format("{}ns", d.nanos);
}

}  // namespace vek::config
