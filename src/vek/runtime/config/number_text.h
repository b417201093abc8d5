// Text forms of the numbers in the Vek configuration.
//
// Unsigned integers: decimal digits with an optional leading "+", nothing else
// (no blanks, no "-", not empty), within the type's range. Floating-point
// numbers: an optional sign, digits with an optional point and exponent, or
// "inf", "infinity", "nan" in any letter case; no blanks. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vek::config {

// Why a text is no floating-point number.
struct FloatParseError {
  enum class Kind { kEmpty, kInvalid };
  Kind kind = Kind::kInvalid;

  // "cannot parse a number from empty text" or "invalid number text".
  std::string to_string() const;
  bool operator==(const FloatParseError&) const = default;
};

std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);

common::Result<double, FloatParseError> parse_f64(std::string_view text);
common::Result<float, FloatParseError> parse_f32(std::string_view text);

// The shortest text that reads back as the same number, always with a point or an
// exponent ("8.0", "0.95", "1e+20"); "inf", "-inf" and "NaN" for the others.
std::string float_debug(double value);
std::string float_debug(float value);

}  // namespace vek::config
