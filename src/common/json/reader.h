// A strict pull parser for one JSON text held in memory.
//
// The reader walks the text value by value: the caller peeks at the kind of the next value
// and reads it, opens arrays and objects and steps through their elements and members, and
// skips what it does not need. It accepts exactly the JSON grammar (no comments, no trailing
// commas, no leading zeros, no bare control characters in strings, strict UTF-8 in strings,
// escapes of surrogates only in pairs) and refuses arrays and objects nested 128 levels deep
// (127 levels read).
//
// Errors are sticky: the first failure is recorded with its position (see error.h) and every
// later call returns false (or nothing) without touching the input, so a record reader may
// chain calls and look at ok() or error() once. Callers that detect a fault of their own
// (a value out of the record's range, a text that does not parse) report it through fail()
// so that it carries the reader's position too.
//
// The reader does not own the text: it must stay alive and unchanged while the reader is in
// use. A Reader is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/error.h"

namespace common::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON number as written: an integer without fraction or exponent that fits 64 bits is
// kept exactly (kUnsigned when it has no minus sign, kSigned when it has one, "-0" included);
// every other number is a double (integers beyond 64 bits become doubles too).
struct Number {
  enum class Type : std::uint8_t { kUnsigned, kSigned, kFloat };
  Type type = Type::kUnsigned;
  std::uint64_t u = 0;  // kUnsigned
  std::int64_t i = 0;   // kSigned
  double f = 0;         // kFloat

  // The description used in invalid-type and invalid-value errors ("integer `5`").
  std::string describe() const;
};

class Reader {
 public:
  // Deepest nesting of arrays and objects that reads; one level more fails with
  // "recursion limit exceeded".
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text);
  explicit Reader(std::span<const std::uint8_t> bytes);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }

  // Kind of the next value, after white space. Nothing (and an error) at the end of the input
  // or on a byte that starts no value.
  std::optional<Kind> peek();

  // Scalar reads. A value of another kind fails with "invalid type: <found>, expected
  // <expected>"; the found value is read to describe it.
  bool read_null(std::string_view expected = "unit");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_number(Number& out, std::string_view expected = "a number");
  // Integers within [0, max] or [min, max]; others fail with "invalid value: integer `N`,
  // expected <expected>", fractions and exponents with an invalid-type error.
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expected);
  // Any number, as a double.
  bool read_double(double& out, std::string_view expected = "f64");

  // Reads and checks the next value whole (of any kind) and drops it.
  bool skip_value();

  // Arrays: begin_array(), then `while (next_element()) { read one value }`, then ok().
  // next_element() returns false once the closing bracket is consumed (or on an error).
  bool begin_array(std::string_view expected = "a sequence");
  bool next_element();

  // Objects: begin_object(), then `while (next_member(key)) { read one value }`, then ok().
  // next_member() reads the member name and the colon; it returns false once the closing
  // brace is consumed (or on an error). Names are unescaped.
  bool begin_object(std::string_view expected = "a map");
  bool next_member(std::string& key);

  // The end of the document: only white space may follow the value ("trailing characters").
  bool finish();

  // Records an error at the last byte read. Returns false, so callers may
  // `return r.fail(...)`. The first error is kept.
  bool fail(std::string message);
  // Records an error at the closing quote of the last member name read.
  bool fail_at_key(std::string message);
  // Records an error at the first byte of the next value (after white space).
  bool fail_at_next(std::string message);
  // Reads the next value to describe it and fails with "invalid type: <found>, expected
  // <expected>". Arrays and objects are described without being read.
  bool invalid_type(std::string_view expected);

  // A place to come back to, taken where a value starts (at the top, or right after
  // next_element()/next_member() returned true). reset() rewinds to it and clears any error,
  // so a value may be read again in another way.
  struct Mark {
    std::size_t pos;
    int depth;
  };
  Mark mark() const { return Mark{pos_, depth_}; }
  void reset(const Mark& mark);

  // Byte offset of the next unread byte.
  std::size_t offset() const { return pos_; }
  int depth() const { return depth_; }

 private:
  int cur() const { return pos_ < size_ ? data_[pos_] : -1; }
  void skip_whitespace();
  bool fail_at(std::size_t at, std::string_view message);
  bool open_container(bool object);
  bool parse_ident(std::string_view word);
  bool parse_number(Number& out);
  bool parse_string(std::string* out);
  bool parse_escape(std::string* out);
  bool parse_hex4(std::uint32_t& out);
  bool parse_utf8(std::string* out);

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;  // offset of the closing quote of the last member name
  int depth_ = 0;
  // Per open container: whether it is an object, and whether no element was read yet.
  std::array<bool, kMaxDepth + 2> object_{};
  std::array<bool, kMaxDepth + 2> first_{};
  bool failed_ = false;
  Error error_;
  std::string skipped_key_;
};

}  // namespace common::json
