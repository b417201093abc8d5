/*
 * Decodes the UTF-8 text character by character and stops at the first that is not white space.
 */
#include "trevik/blank.h"

#include <cstdint>

namespace trevik {

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else {
      return false;  // four-byte forms and stray bytes are never white space
    }
    // A sequence cut off by the end is not blank; this check also keeps the loop below inside the
    // text.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C2 A0 starts as 2 and becomes 0xA0, the no-break
      // space.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace trevik
