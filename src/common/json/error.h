// The error of a strict JSON read, and the texts the reader and the record layer use.
//
// Every failure of a read is one Error: a message and the place where reading stopped.
// Lines count from 1. Columns count bytes from 1 within their line and point at the byte
// the reader was looking at when it failed: the offending byte of a syntax error, the last
// byte of a value that has the wrong type or range, the closing quote of a member name that
// is unknown or repeated, the closing bracket or brace of a container that misses members
// or elements. An input that ends too early fails one past its last byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::json {

struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>"; the message alone when line is 0.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

// Texts of the reader's own errors.
namespace text {

inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kLoneTrailingSurrogate = "lone trailing surrogate in hex escape";
inline constexpr std::string_view kControlCharacterInString =
    "control character (\\u0000-\\u001F) found while parsing a string";

// "missing field `name`"
std::string missing_field(std::string_view field);
// "duplicate field `name`"
std::string duplicate_field(std::string_view field);
// "unknown field `name`, expected one of `a`, `b`, `c`" (see one_of; "there are no fields"
// when the record has none).
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// "unknown variant `name`, expected `a` or `b`" (see one_of; "there are no variants" when
// there are none).
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "invalid type: <found>, expected <expected>"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <length>, expected <expected>"
std::string invalid_length(std::size_t length, std::string_view expected);

// Names in backticks: "`a`" for one, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
// Empty for none.
std::string one_of(std::span<const std::string_view> names);

// "struct Name with N elements" ("1 element" for one).
std::string with_elements(std::string_view stem, std::size_t count);

// Descriptions of a value found where another was expected, for invalid_type/invalid_value.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
std::string found_bool(bool value);                // boolean `true`
std::string found_unsigned(std::uint64_t);         // integer `5`
std::string found_signed(std::int64_t);            // integer `-5`
std::string found_float(double value);             // floating point `1.5`, floating point `2.0`
std::string found_string(std::string_view value);  // string "text", escaped as in source code

}  // namespace text
}  // namespace common::json
