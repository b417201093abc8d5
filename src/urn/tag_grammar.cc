/*
 * Defines which characters tags may hold, how a tag enters a map and how it is printed. finish_tag
 * checks and inserts a tag, while append_tag prints a stored value, using append_value and
 * needs_quoting for the part that may need quotes. The functions keep no state; their results go
 * into the caller's map or string.
 */
#include "urn/tag_grammar.h"

#include <algorithm>

#include "urn/unicode.h"

namespace urn::grammar {

bool is_key_char(char32_t c) {
  // ASCII is settled by these ranges alone, so the Unicode tables are consulted just from 0x80 up.
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
  }
  return unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

bool is_unquoted_value_char(char32_t c) {
  return is_key_char(c) || c == '!' || c == '*' || c == '?';
}

std::optional<TaggedUrnError> finish_tag(TagMap& tags, std::string key, std::string stored) {
  if (key.empty()) return (TaggedUrnError::empty_tag_component("empty key"));
  if (stored.empty()) {
    return (TaggedUrnError::empty_tag_component("empty value for key '" + key + "'"));
  }
  // lower_bound finds the first key not less than `key`: either the duplicate itself or the place
  // to insert before. One search thus serves both the check and the insertion hint.
  const auto slot = tags.lower_bound(key);
  if (slot != tags.end() && slot->first == key) {
    return (TaggedUrnError::duplicate_key(std::move(key)));
  }
  // Works on bytes, so "12" is refused, "1a" is accepted, and digits outside ASCII do not count.
  // all_of is true for an empty range, but empty keys have already been returned above.
  if (std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return (TaggedUrnError::numeric_key(std::move(key)));
  }
  tags.emplace_hint(slot, std::move(key), std::move(stored));
  return std::nullopt;
}

bool needs_quoting(std::string_view value) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    // next_code_point moves `pos` forward, which is what ends the loop. An empty value skips it
    // and is printed bare.
    const char32_t c = unicode::next_code_point(value, pos);
    if (c == ' ' || c == '"' || c == ';' || c == '=' || c == '\\') return true;
    if (c < 0x80 ? (c >= 'A' && c <= 'Z') : unicode::is_uppercase(c)) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quoting(value)) {
    out.append(value);
    return;
  }
  out.push_back('"');
  // Going byte by byte is enough in UTF-8, where the bytes of a quote or backslash do not occur
  // inside a longer sequence. The value a"b becomes "a\"b".
  for (char ch : value) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
}

void append_tag(std::string& out, std::string_view key, std::string_view stored) {
  if (stored == "*") {
    out.append(key);
  } else if (stored == "?" || stored == "!") {
    out.append(stored);
    out.append(key);
  } else if (stored.starts_with("?=") || stored.starts_with("!=")) {
    out.append(key);
    // Copies the two-character operator as it is and quotes just the rest: key k with the stored
    // text "?=a b" prints as k?="a b".
    out.append(stored.substr(0, 2));
    append_value(out, stored.substr(2));
  } else {
    out.append(key);
    out.push_back('=');
    append_value(out, stored);
  }
}

}  // namespace urn::grammar
