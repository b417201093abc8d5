// ByteSize: a count of bytes that reads and prints with unit suffixes.
//
// Read: an optional decimal number (it may carry a point or an exponent)
// followed by an optional unit, any letter case: "kb", "mb", "gb", "tb", "pb"
// are powers of 1000, "kib" .. "pib" powers of 1024, "b" or nothing is bytes.
// The product is rounded (halves away from zero) and saturates: a negative
// result reads as 0, one beyond 64 bits as the largest count.
// Printed in decimal units ("0B", "999B", "1kB", "1.500kB", "2GB").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/number_text.h"

namespace vek::config {

class ByteSize {
 public:
  constexpr ByteSize() = default;
  constexpr explicit ByteSize(uint64_t bytes) : bytes_(bytes) {}

  constexpr uint64_t bytes() const { return bytes_; }

  // Fails with the error of the number before the unit ("b" alone: empty number).
  static common::Result<ByteSize, FloatParseError> from_str(std::string_view text);

  // A built-in constant such as "16gb"; a text that does not read stops the
  // process with "Poorly formed constant ByteSize value.".
  static ByteSize constant(std::string_view text);

  // The decimal-unit text; also the debug form.
  std::string fmt_si() const;

  constexpr auto operator<=>(const ByteSize&) const = default;

 private:
  uint64_t bytes_ = 0;
};

}  // namespace vek::config
