/*
 * Turns configuration text into numbers and floating-point numbers back into text, keeping no
 * state between calls. The 32-bit integer parser narrows the result of the 64-bit one, and the two
 * float parsers share one template that checks the shape of the text before converting it. Bad
 * input comes back as an empty optional or a FloatParseError.
 */
#include "vek/runtime/config/number_text.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vek::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether `text` (sign removed) is digits with an optional point and exponent,
// with at least one digit before the exponent.
bool is_decimal_form(std::string_view text) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  // Digits on either side of the point count, so "5." and ".5" pass, while "." and "e5" stop here.
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over, such as the "x" of "1.5x" or a trailing blank, makes the form invalid.
  return i == text.size();
}

template <typename T>
common::Result<T, FloatParseError> parse_float(std::string_view text) {
  if (text.empty()) return common::err(FloatParseError{FloatParseError::Kind::kEmpty});
  bool negative = false;
  std::string_view body = text;
  // The sign is taken off here because from_chars accepts no leading "+"; it is applied again when
  // the value is returned.
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const FloatParseError invalid{FloatParseError::Kind::kInvalid};
  if (body.empty()) return common::err(invalid);
  T value;
  if (std::isalpha(static_cast<unsigned char>(body[0]))) {
    std::string word = ascii_lower(body);
    if (word == "inf" || word == "infinity") {
      value = HUGE_VAL;
    } else if (word == "nan") {
      value = NAN;
    } else {
      return common::err(invalid);
    }
    return negative ? -value : value;
  }
  // Refuses a second sign as well: for "+-1" the body is "-1", which from_chars alone would
  // accept.
  if (!is_decimal_form(body)) return common::err(invalid);
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The text is well formed but its value lies beyond the type: strtod rounds
    // it to infinity or towards zero, as the standard conversion does.
    std::string copy(body);
    // strtof and strtod need the terminating null of the copy, which a string_view does not
    // promise. As a double, "1e400" thus succeeds with infinity.
    if constexpr (std::is_same_v<T, float>) {
      value = std::strtof(copy.c_str(), nullptr);
    } else {
      value = std::strtod(copy.c_str(), nullptr);
    }
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return common::err(invalid);
  }
  return negative ? -value : value;
}

template <typename T>
std::string debug_of(T value) {
  if (std::isnan(value)) return "NaN";
  // Infinities must return before the point test below, which would turn "inf" into "inf.0".
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  // A whole number such as 8 prints without a point and becomes "8.0"; "1e+20" already has its
  // exponent and stays.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string FloatParseError::to_string() const {
  return kind == Kind::kEmpty ? "cannot parse a number from empty text" : "invalid number text";
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  // Drops one "+" only; in "++5" the second one fails the digit test.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest value and gives
  // nothing.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  std::optional<uint64_t> value = parse_u64(text);
  // Refuses 4294967296 and above, which the cast below would otherwise wrap round to 0 and up.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

common::Result<double, FloatParseError> parse_f64(std::string_view text) {
  return parse_float<double>(text);
}

common::Result<float, FloatParseError> parse_f32(std::string_view text) {
  return parse_float<float>(text);
}

std::string float_debug(double value) { return debug_of(value); }
std::string float_debug(float value) { return debug_of(value); }

}  // namespace vek::config
