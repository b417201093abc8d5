// Debug forms of texts for diagnostic dumps: a text in double quotes with
// quotes, backslashes and control characters escaped, and an optional text as
// "None" or "Some(...)". Dumps name values for a developer; they are never
// parsed back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/debug_text.h"

namespace trevik {

using common::debug_quoted;

// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace trevik
