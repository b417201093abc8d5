// The debug form of a text for diagnostics and error messages: the text in
// double quotes with quotes, backslashes and control characters escaped. Such
// forms name values for a person; they are never parsed back.
#pragma once

#include <string>
#include <string_view>

namespace common {

// "\"a\\\"b\"" for a"b; \n, \r, \t, \0 by name, other control bytes (and
// DEL) as \u{..}; every other byte as it is.
std::string debug_quoted(std::string_view text);

}  // namespace common
