// Blank texts: empty, or made only of Unicode white space (White_Space property:
// tab through carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once

#include <string_view>

namespace trevik {

bool is_blank(std::string_view text);

}  // namespace trevik
