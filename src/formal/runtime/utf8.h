// UTF-8 routines of the Tarn string operations.
//
// Bytes are taken as std::string_view; every byte is read as unsigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace formal::runtime {

// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

struct Utf8Char {
  bool found;
  std::uint32_t value;  // meaningful when found
};

// Decodes the character that starts at byte p, trusting the bytes after the
// first to be continuation bytes (Tarn strings are valid UTF-8). Overlong and
// surrogate forms and out-of-range values are not found. Requires p < size.
Utf8Char utf8_get_core(std::string_view bytes, std::size_t p);

// Appends the UTF-8 encoding of c to buffer; returns the number of bytes (1-4).
std::size_t push_unicode_scalar(std::string& buffer, std::uint32_t c);

struct Utf8Step {
  bool valid;
  std::size_t next;  // the position after the sequence; p when invalid
};

// Checks the one UTF-8 sequence that starts at p (p < size): no overlong
// forms, no surrogates, nothing above U+10FFFF, no truncated sequences.
Utf8Step validate_one(std::string_view bytes, std::size_t p);

// True when all of bytes is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes themselves when they are valid UTF-8 (no copy); otherwise storage
// receives a copy in which each invalid sequence (a bad lead byte and the
// continuation bytes after it, or a run of stray continuation bytes) became
// one U+FFFD, and the result views storage.
std::string_view decode_lossy(std::string_view bytes, std::string& storage);

}  // namespace formal::runtime
