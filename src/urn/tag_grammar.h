// The character classes, tag checks and value quoting shared by the tagged URN parser,
// printer and builder. Internal to the urn library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "urn/tag_map.h"
#include "urn/tagged_urn_error.h"

namespace urn::grammar {

// A letter or digit (Alphabetic, or general category Nd/Nl/No), or one of - . / : _
bool is_key_char(char32_t c);

// A key character, or one of ! * ?
bool is_unquoted_value_char(char32_t c);

// Lowercases A-Z; every other character is returned unchanged.
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Checks one tag (key and stored value) against `tags` and inserts it. Checks, in order:
// empty key, empty stored value, key already present, key made only of the digits 0-9.
// Returns the failure, if any; on failure `tags` is unchanged.
std::optional<TaggedUrnError> finish_tag(TagMap& tags, std::string key, std::string stored);

// Whether a value must be printed in double quotes: it holds a space, a double quote, ";",
// "=", a backslash or a character with the Uppercase property.
bool needs_quoting(std::string_view value);

// Appends `value`, quoted (backslash before every double quote and backslash) when it
// needs quoting, bare otherwise.
void append_value(std::string& out, std::string_view value);

// Appends the printed form of one tag: k, ?k, !k, k?=v, k!=v, k= or k=v.
void append_tag(std::string& out, std::string_view key, std::string_view stored);

}  // namespace urn::grammar
