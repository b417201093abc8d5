// Hex helpers for byte-exact CBOR expectations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trevik/cbor_value.h"

namespace trevik::testing {

// Expects pairs of lower-case digits, with blanks allowed only between pairs.
inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    return static_cast<uint8_t>(c - 'a' + 10);
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Stepping back one before the loop adds two moves on by a single character. At index 0 the
    // unsigned decrement wraps and the addition brings it to 1.
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Writes the high nibble first and in lower case, the form from_hex reads.
inline std::string to_hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace trevik::testing
