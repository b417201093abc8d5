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

// Appends one byte of a text in that debug form: \", \\, \n, \r and \t by name;
// NUL as \0 where `nul_by_name`, else with the other control bytes (and DEL)
// as \u{..}; every other byte as it is. For quoted forms of their own that
// differ around it (a prefix, a length cap, binary detection).
void append_debug_escaped(std::string& out, unsigned char byte, bool nul_by_name);

}  // namespace common
