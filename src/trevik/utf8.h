// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequences.
#pragma once

#include <cstddef>
#include <string_view>

namespace trevik {

// Offset of the first byte that does not begin a valid sequence, or npos when
// the whole text is valid.
size_t find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return find_invalid_utf8(text) == std::string_view::npos;
}

}  // namespace trevik
