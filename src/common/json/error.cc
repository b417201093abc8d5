/*
 * Words the messages of JSON errors and adds the position when one is known. Callers describe an
 * offending value with a found_ function and pass that text to invalid_type or invalid_value,
 * which place it before what was expected. Field and variant names go through one shared backtick
 * helper, and one_of joins the permitted ones. The functions keep no state and return new strings.
 */
#include "common/json/error.h"

#include <charconv>
#include <cstdio>

#include "common/debug_text.h"

namespace common::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace text {
namespace {

std::string backticked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

}  // namespace

std::string missing_field(std::string_view field) { return "missing field " + backticked(field); }

std::string duplicate_field(std::string_view field) {
  return "duplicate field " + backticked(field);
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  std::string out = "unknown field " + backticked(field) + ", ";
  // one_of gives an empty string for no names, which would leave the sentence hanging after
  // "expected".
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + one_of(expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant " + backticked(variant) + ", ";
  if (expected.empty()) return out + "there are no variants";
  return out + "expected " + one_of(expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

// Two names read "`a` or `b`"; three read "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return backticked(names[0]);
    case 2:
      return backticked(names[0]) + " or " + backticked(names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

std::string with_elements(std::string_view stem, std::size_t count) {
  std::string out(stem);
  out += " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  return out;
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}

std::string found_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string found_float(double value) {
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // which fit easily in 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string digits(buf, res.ptr);
  // Exponents read "1e20" and "1.5e-7", not "1e+20" and "1.5e-07".
  if (auto e = digits.find('e'); e != std::string::npos) {
    // For 1.5e-07 the mantissa is "1.5" and the exponent "-07"; dropping the sign and then the
    // leading zero leaves "7", and the minus is put back to give "1.5e-7".
    std::string mantissa = digits.substr(0, e);
    std::string exponent = digits.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    // Without an exponent, 3 becomes "3.0" below, while "0.5", "inf" and "nan" contain other
    // characters and stay as they are.
    digits = mantissa + "e" + (negative ? "-" : "") + exponent;
  } else if (digits.find_first_not_of("-0123456789") == std::string::npos) {
    // A whole number still shows that it is a floating-point value.
    digits += ".0";
  }
  return "floating point `" + digits + "`";
}

std::string found_string(std::string_view value) {
  std::string out = "string \"";
  for (unsigned char c : value) append_debug_escaped(out, c, false);
  out += '"';
  return out;
}

}  // namespace text
}  // namespace common::json
