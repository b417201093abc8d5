/*
 * Finds ill-formed UTF-8 and trims Unicode white space, both on top of one strict decoder. The
 * fault search decodes from the front and stops at the first failure, while trimming works inward
 * from both ends and keeps bytes that do not decode.
 */
#include "cartridge/base/unicode_text.h"

#include <string>

#include "urn/unicode.h"

namespace cartridge {
namespace {

// Decodes one well-formed character at text[i]. Returns its length, or 0 with
// *consumed set to the bytes examined before the fault (0 when input ran out).
size_t decode_one(std::string_view text, size_t i, char32_t* out, size_t* consumed) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms, so they fall to the last branch along with
  // stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *consumed = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) {
      *consumed = 0;
      return 0;
    }
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      *consumed = k;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  *out = cp;
  return len;
}

}  // namespace

std::string Utf8Fault::describe() const {
  if (bad_length == 0) return "incomplete UTF-8 sequence at index " + std::to_string(offset);
  return "invalid UTF-8 sequence of " + std::to_string(bad_length) + " bytes at index " +
         std::to_string(offset);
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    size_t consumed = 0;
    size_t n = decode_one(text, i, &cp, &consumed);
    // For "a" followed by E2 82 this gives offset 1 and length 0, an incomplete sequence; for "a"
    // followed by E2 28 it gives offset 1 and length 1.
    if (n == 0) return Utf8Fault{i, consumed};
    i += n;
  }
  return std::nullopt;
}

bool is_unicode_white_space(char32_t c) { return urn::unicode::is_white_space(c); }

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t consumed;
    size_t n = decode_one(text, begin, &cp, &consumed);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    // Stops after four bytes, the longest character, so a run of continuation bytes cannot pull
    // the start further back.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp;
    size_t consumed;
    size_t n = decode_one(text, start, &cp, &consumed);
    // The character must end exactly at end. In "a", space, 0x80 the step back lands on the space,
    // which decodes to one byte out of two, so nothing is trimmed.
    if (n != end - start || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace cartridge
