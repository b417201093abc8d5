// Small UTF-8 helpers of the model code: validation with the position of the
// first fault, the Unicode White_Space property and trimming by it.
//
// The property comes from urn/unicode.h; the strict check here reports where
// and how a text stops being UTF-8, which the lossy decoding there does not.
// Pure functions, callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cartridge {

// Where a byte string stops being UTF-8: the offset of the first byte of the
// bad sequence and how many bytes of it were consumed before the fault was
// seen (0 when the input ends inside a sequence).
struct Utf8Fault {
  size_t offset = 0;
  size_t bad_length = 0;

  // "invalid UTF-8 sequence of {n} bytes at index {offset}" or
  // "incomplete UTF-8 sequence at index {offset}".
  std::string describe() const;
};

// Nothing when text is well-formed UTF-8 (shortest forms only, no surrogates,
// nothing above U+10FFFF), else the first fault.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// text without leading and trailing White_Space characters. Expects valid
// UTF-8; trimming stops at the first byte that does not start a well-formed
// character, which is then kept.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace cartridge
