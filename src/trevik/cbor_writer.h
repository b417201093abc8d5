// CborWriter: appends CBOR data items to a growing byte buffer.
//
// Every integer and length goes out in its shortest form, and every float in the
// shortest IEEE 754 width (half, single, double) that holds its value exactly;
// strings, arrays and maps always have definite lengths.
//
// A writer is single-threaded. Failures are sticky: after the first one (a text
// that is not valid UTF-8, nesting deeper than kCborMaxDepth) further writes do
// nothing and finish() returns the description of that first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "trevik/cbor_value.h"

namespace trevik {

class CborWriter {
 public:
  // `reserve` is a hint for the final size, to avoid regrowing large bodies.
  explicit CborWriter(size_t reserve = 64);
  CborWriter(const CborWriter&) = delete;
  CborWriter& operator=(const CborWriter&) = delete;

  void uint(uint64_t v);
  void integer(CborInt v);
  void bytes(std::span<const uint8_t> data);
  // The header alone of a byte string of `length` bytes; the caller puts the
  // bytes after it (elsewhere: they are not written here).
  void bytes_header(size_t length);
  void text(std::string_view s);
  void array_header(size_t count);
  void map_header(size_t count);
  void tag(uint64_t tag);
  void floating(double v);
  void boolean(bool v);
  void null();
  void undefined();
  // Writes a whole item; its containers count from `depth` + 1.
  void value(const CborValue& v, size_t depth = 0);

  bool ok() const { return !error_.has_value(); }
  size_t size() const { return buf_.size(); }
  // The bytes written, or the first failure.
  common::Result<Bytes, std::string> finish() &&;

 private:
  void append(const uint8_t* data, size_t n);
  void fail(std::string text);

  Bytes buf_;
  std::optional<std::string> error_;
};

// The encoding of one item, or the writer's failure description.
common::Result<Bytes, std::string> encode_cbor(const CborValue& v);

// The IEEE 754 half-precision bits of `v` when a half holds it exactly: zeros,
// infinities, normal and subnormal halves, and the quiet NaN without payload
// (either sign). Other values, NaNs with a payload included, give absent.
std::optional<uint16_t> exact_half_bits(double v);

}  // namespace trevik
