// Reading command-line words: which words are positional, and the value a flag gives.
//
// A word beginning with "-" is a flag (a lone "-" and negative numbers included). A flag
// written without "=" takes the next word as its value, whatever that word looks like, so
// that word is not positional either; this holds for flags that no argument declares too.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::cartridge_runtime {

// The positional words in order; position 0 is the first.
std::vector<std::string> positional_words(const std::vector<std::string>& words);

// The first positional word past `last_position`, which no position up to it reads; none when
// there are no more positional words than that.
std::optional<std::string> first_word_past(const std::vector<std::string>& words,
                                           std::uint64_t last_position);

// The value of `flag`: the first word that is exactly the flag gives the word after it (none
// when it is the last word), the first word "flag=rest" gives rest (possibly empty); the
// earliest matching word decides.
std::optional<std::string> cli_flag_value(const std::vector<std::string>& words,
                                          std::string_view flag);

}  // namespace trevik::cartridge_runtime
