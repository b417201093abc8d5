/*
 * Decodes, repairs, encodes, classifies and case-maps UTF-8 text. One strict decoder underlies the
 * validity check and the code point reader; the reader turns its ill-formed marker into the
 * replacement character, and repair re-encodes what the reader yields. Classification and
 * non-ASCII case mapping are left to ICU, with text repaired before it is mapped. The functions
 * share no mutable state.
 */
#include "urn/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/fatal.h"

namespace urn::unicode {

namespace {

// Lies above U+10FFFF, so no decoded character can equal it. U+FFFD could not serve as the marker,
// because it may itself appear well-formed in the input.
constexpr char32_t kIllFormed = 0xFFFFFFFF;

// Decodes the sequence at `pos`; kIllFormed for a maximal ill-formed subsequence.
char32_t decode(std::string_view text, std::size_t& pos) {
  // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. The caller
  // must pass a position inside the text.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  ++pos;
  if (lead < 0x80) return lead;

  // Well-formed sequences: the lead byte fixes the number of continuation bytes and the
  // range allowed for the first of them (which excludes overlongs, surrogates and values
  // above U+10FFFF); later continuation bytes are 80..BF.
  int continuations;
  // Collects the payload bits: E2 82 AC starts with 0x02, becomes 0x82 and ends as 0x20AC.
  char32_t c;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    c = lead & 0x0F;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead is consumed alone, so callers that loop
    // always advance.
    return kIllFormed;
  }
  for (int i = 0; i < continuations; ++i) {
    // A byte that does not continue the sequence is not consumed: it starts the next one.
    if (pos >= text.size() || byte(pos) < low || byte(pos) > high) return kIllFormed;
    c = (c << 6) | (byte(pos) & 0x3F);
    ++pos;
    // The narrowed range applies to the first continuation byte only.
    low = 0x80;
    high = 0xBF;
  }
  return c;
}

}  // namespace

// Yields one replacement character per ill-formed piece: E2 82 41 reads as U+FFFD and then 'A'.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const char32_t c = decode(text, pos);
  return c == kIllFormed ? kReplacementCharacter : c;
}

// Picks the length by magnitude and does no validation, so c must be a Unicode scalar value.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (decode(text, pos) == kIllFormed) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append_utf8(out, next_code_point(text, pos));
  return out;
}

void make_valid_utf8(std::string& text) {
  // Well-formed text is left untouched, without a new allocation.
  if (!is_valid_utf8(text)) text = to_valid_utf8(text);
}

// Makes control characters visible as escapes and keeps tabs. Ill-formed bytes come out as U+FFFD.
std::string to_printable_text(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto byte = static_cast<unsigned char>(ch);
    return (byte >= 0x20 && byte < 0x7F) || byte == '\t';
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '}';
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  // The property is wider than the letter categories: the Roman numeral U+2160 is alphabetic and
  // also numeric below.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  // Goes by general category, so a fraction such as U+00BD counts, while ideographs for numbers,
  // being letters, do not.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

namespace {

using Utf8CaseMapper = void (*)(const char* locale, uint32_t options, icu::StringPiece src,
                                icu::ByteSink& sink, icu::Edits* edits, UErrorCode& status);

// Appends to out, which lets the caller map a text piece by piece. The empty locale selects ICU's
// root rules, so the result does not depend on the system language. The piece must fit a 32-bit
// length.
void map_case_into(Utf8CaseMapper mapper, std::string_view piece, std::string& out) {
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  mapper("", 0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink, nullptr,
         status);
  if (U_FAILURE(status)) {
    // Only allocation failure can make ICU fail on well-formed input.
    common::fatal("case mapping of well-formed UTF-8 succeeds");
  }
}

// The full mapping of `text`; ASCII-only texts take the short way (`ascii` maps one byte).
template <typename AsciiMap>
std::string map_case(Utf8CaseMapper mapper, AsciiMap ascii, std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    std::string out(text);
    for (char& ch : out) ch = ascii(ch);
    return out;
  }
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // ICU measures texts in 32-bit lengths: map longer texts in pieces cut at code point
  // boundaries.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  std::string_view rest = valid;
  while (!rest.empty()) {
    // The cut backs up while it would fall on a continuation byte, at most three steps. When the
    // whole rest fits, no byte is inspected, which avoids reading past the end.
    std::size_t n = std::min(rest.size(), kMaxPiece);
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
    map_case_into(mapper, rest.substr(0, n), out);
    rest.remove_prefix(n);
  }
  return out;
}

}  // namespace

// The result may differ in length from the input outside ASCII, because the full mapping can turn
// one character into several.
std::string to_lower(std::string_view text) {
  return map_case(
      &icu::CaseMap::utf8ToLower,
      [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; },
      text);
}

std::string to_upper(std::string_view text) {
  return map_case(
      &icu::CaseMap::utf8ToUpper,
      [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; },
      text);
}

}  // namespace urn::unicode
