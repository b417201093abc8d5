/*
 * Turns size texts into byte counts and back. Reading trims and lower-cases the text, cuts the
 * unit off its end, parses what is left as a floating-point number, then multiplies, rounds and
 * saturates. Printing chooses a decimal unit by thresholds on the integer count, so it never
 * depends on floating-point rounding.
 */
#include "vek/runtime/config/byte_size.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "common/fatal.h"
#include "vek/runtime/config/white_space.h"

namespace vek::config {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The unit that ends `text` (lower-case) and its multiplier; binary units are
// tested first, so "kib" is never taken for "b".
std::pair<size_t, double> find_size_unit(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, double>, 5> kBinary = {{
      {"pib", 1125899906842624.0},
      {"tib", 1099511627776.0},
      {"gib", 1073741824.0},
      {"mib", 1048576.0},
      {"kib", 1024.0},
  }};
  static constexpr std::array<std::pair<std::string_view, double>, 5> kDecimal = {{
      {"pb", 1e15},
      {"tb", 1e12},
      {"gb", 1e9},
      {"mb", 1e6},
      {"kb", 1e3},
  }};
  if (text.size() >= 3) {
    for (const auto& [unit, factor] : kBinary) {
      if (ends_with(text, unit)) return {unit.size(), factor};
    }
  }
  for (const auto& [unit, factor] : kDecimal) {
    if (ends_with(text, unit)) return {unit.size(), factor};
  }
  // Must come after both tables: "kb" also ends in "b" and would otherwise leave "k" in the
  // number.
  if (ends_with(text, "b")) return {1, 1.0};
  return {0, 1.0};
}

// Converting a double outside the range of uint64_t is undefined behaviour, so both ends are cut
// off before the cast.
uint64_t saturate(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is the first double beyond the range.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

}  // namespace

// For " 1.5 KiB " the lower-cased text is "1.5 kib"; the unit takes 3 characters, the second trim
// leaves "1.5", and 1.5 * 1024 gives 1536 bytes.
common::Result<ByteSize, FloatParseError> ByteSize::from_str(std::string_view text) {
  std::string lower(trim_white_space(text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto [unit_size, factor] = find_size_unit(lower);
  std::string_view number =
      trim_white_space(std::string_view(lower).substr(0, lower.size() - unit_size));
  auto value = parse_f64(number);
  if (!value) return common::err(value.error());
  return ByteSize(saturate(std::round(*value * factor)));
}

ByteSize ByteSize::constant(std::string_view text) {
  auto size = from_str(text);
  if (!size) common::fatal("Poorly formed constant ByteSize value.");
  return *size;
}

std::string ByteSize::fmt_si() const {
  if (bytes_ < 1000) return fmt::format("{}B", bytes_);
  std::string_view unit;
  double divisor;
  if (bytes_ > 999'999'999'999'999ull) {
    unit = "PB", divisor = 1e15;
  } else if (bytes_ > 999'999'999'999ull) {
    unit = "TB", divisor = 1e12;
  } else if (bytes_ > 999'999'999ull) {
    unit = "GB", divisor = 1e9;
  } else if (bytes_ > 999'999ull) {
    unit = "MB", divisor = 1e6;
  } else {
    unit = "kB", divisor = 1e3;
  }
  // 1,500 bytes give 1.5 and print as "1.500kB"; 1,234,567 bytes print as "1.235MB".
  double quotient = static_cast<double>(bytes_) / divisor;
  double whole = std::trunc(quotient);
  // Only a quotient just above a whole number prints without decimals; one just
  // below it keeps three (999,999,999,999,999 bytes print as "1000.000TB").
  if (quotient - whole < 1e-9) return fmt::format("{}{}", static_cast<uint64_t>(whole), unit);
  return fmt::format("{:.3f}{}", quotient, unit);
}

}  // namespace vek::config
