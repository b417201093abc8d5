// File-name patterns of the model code.
//
// "*" is the only special character: it matches any run of bytes, including
// none and including "/". There is no "?", no character class and no escape.
// Matching is byte-wise and case-sensitive and the pattern must cover the
// whole name.
#pragma once

#include <string_view>

namespace cartridge {

bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace cartridge
