// Unicode character properties, UTF-8 decoding and case mapping.
//
// The only place in the system that calls ICU. All functions are pure, thread-safe and
// allocate only their results.
//
// Texts are UTF-8. Where a text holds ill-formed UTF-8, each maximal ill-formed
// subsequence reads as one U+FFFD REPLACEMENT CHARACTER (the usual lossy decoding), so
// that every text built from it is well-formed UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace urn::unicode {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point that starts at byte offset `pos` of `text` and advances `pos`
// past it. An ill-formed subsequence yields kReplacementCharacter and advances past the
// maximal ill-formed subsequence (at least one byte). Requires pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// The UTF-8 encoding of `c`.
std::string utf8(char32_t c);

bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Replaces, in place, every maximal ill-formed subsequence of `text` by U+FFFD.
void make_valid_utf8(std::string& text);

// `text` made safe to show in a message or on a terminal: well-formed UTF-8 (as
// to_valid_utf8) in which no control character but the tab is left as it is.
// Newline and carriage return read \n and \r; every other C0 control, DEL and
// every C1 control (U+0080 to U+009F) reads \u{..} with its code in hex. All other
// characters, tabs and backslashes included, are kept. Applying it twice changes
// nothing.
std::string to_printable_text(std::string_view text);

// The White_Space property.
bool is_white_space(char32_t c);

// The Alphabetic property.
bool is_alphabetic(char32_t c);

// General category Nd, Nl or No.
bool is_numeric(char32_t c);

// The Uppercase property.
bool is_uppercase(char32_t c);

// Full Unicode lowercase mapping of the root locale (no language-specific rules; the
// final-sigma rule applies). Ill-formed input is made well-formed first.
std::string to_lower(std::string_view text);

// Full Unicode uppercase mapping of the root locale ("ß" becomes "SS"). Ill-formed input
// is made well-formed first.
std::string to_upper(std::string_view text);

}  // namespace urn::unicode
