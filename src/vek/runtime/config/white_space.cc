/*
 * Trims white space by decoding the text one code point at a time, so multi-byte white space is
 * removed whole.
 */
#include "vek/runtime/config/white_space.h"

#include "urn/unicode.h"

namespace vek::config {

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last character that is not white space
  size_t pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    size_t start = pos;
    // Decoding moves pos past the character. For " a b " begin becomes 1 and end 4, which keeps
    // the inner space.
    char32_t c = urn::unicode::next_code_point(text, pos);
    bool blank = c != urn::unicode::kReplacementCharacter && urn::unicode::is_white_space(c);
    if (!blank) {
      if (!seen) begin = start;
      seen = true;
      end = pos;
    }
  }
  if (!seen) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace vek::config
