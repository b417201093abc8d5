// White space as the configuration texts treat it: the Unicode White_Space
// property. Texts that are not valid UTF-8 keep their ill-formed bytes, which
// are never white space.
#pragma once

#include <string_view>

namespace vek::config {

// `text` without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// True for the empty text and for a text of white space only.
bool is_blank(std::string_view text);

}  // namespace vek::config
