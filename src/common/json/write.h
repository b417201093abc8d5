// Writing JSON values as text, in the two layouts that records are stored and answered in.
//
// Compact: no white space at all. Pretty: every array element and object member on a line of
// its own, indented by two spaces per level, a member written as "key": value, the closing
// bracket or brace on its own line at the enclosing indentation; empty arrays and objects stay
// "[]" and "{}". Nothing follows the value. Object members come in the value's own order:
// insertion order for nlohmann::ordered_json, byte order of the names for nlohmann::json.
//
// Strings get standard JSON escaping (quotation mark, backslash and control characters
// escaped, other characters written as UTF-8); byte sequences that are not UTF-8 are written
// as U+FFFD, so writing never fails. Integers are plain decimal digits; floating-point numbers
// are written by format_double.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common::json {

enum class Layout { kCompact, kPretty };

std::string write(const nlohmann::json& value, Layout layout);
std::string write(const nlohmann::ordered_json& value, Layout layout);

// The shortest decimal text that reads back as the same double. A whole number keeps a
// trailing ".0" (2048.0, -0.0); magnitudes of 1e15 and more, and below 1e-4, take the
// exponent form ("1e+15", "1.5e-05"). Infinities and NaN have no JSON form: "null".
std::string format_double(double value);

// The text with every byte sequence that is not UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, stray or missing continuation bytes) replaced by U+FFFD; valid text is returned
// unchanged. For building JSON values that any writer can print.
std::string lossy_utf8(std::string_view text);

}  // namespace common::json
