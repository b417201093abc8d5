// Reading command-line words: which words are positional, whether they ask for help, and the
// value a flag gives.
//
// A word beginning with "-" is a flag (a lone "-" and negative numbers included), apart from
// "--help", "-h" and "--". A flag written without "=" takes the next word as its value,
// whatever that word looks like, so that word is not positional either; this holds for flags
// that the command does not declare too, except that such a flag never takes "--help", "-h" or
// "--" as its value. A "--help" or "-h" that is no flag's value asks for the command's help. A
// "--" that is no flag's value ends the flags: every word after it is positional, whatever it
// looks like, and no flag is read from it. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cap/cap.h"

namespace trevik::cartridge_runtime {

// The words after a command, read with the flags that the command declares.
struct CliWords {
  // In order; position 0 is the first.
  std::vector<std::string> positional;
  // The words that flags are read from: those before the "--" that ends the flags, all of them
  // when there is none.
  std::vector<std::string> flag_words;
  // A "--help" or "-h" stands among the flags.
  bool asks_help = false;
};

CliWords read_cli_words(const std::vector<std::string>& words,
                        std::span<const std::string> declared_flags);

// The words read with the flags that the arguments of `cap` declare.
CliWords read_cli_words(const cap::Cap& cap, const std::vector<std::string>& words);

// The first of `positional` past `last_position`, which no position up to it reads; none when
// there are no more positional words than that.
std::optional<std::string> first_word_past(const std::vector<std::string>& positional,
                                           std::uint64_t last_position);

// The value of `flag` among `flag_words` (CliWords::flag_words): the first word that is exactly
// the flag gives the word after it (none when it is the last word), the first word "flag=rest"
// gives rest (possibly empty); the earliest matching word decides.
std::optional<std::string> cli_flag_value(std::span<const std::string> flag_words,
                                          std::string_view flag);

}  // namespace trevik::cartridge_runtime
