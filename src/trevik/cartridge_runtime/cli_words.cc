#include "trevik/cartridge_runtime/cli_words.h"

namespace trevik::cartridge_runtime {

std::vector<std::string> positional_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  bool skip_next = false;
  for (const std::string& word : words) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (word.empty() || word.front() != '-') {
      out.push_back(word);
      continue;
    }
    skip_next = word.find('=') == std::string::npos;
  }
  return out;
}

std::optional<std::string> first_word_past(const std::vector<std::string>& words,
                                           std::uint64_t last_position) {
  const std::vector<std::string> positional = positional_words(words);
  // Compared this way round, no position a source can name overflows.
  if (positional.empty() || last_position >= positional.size() - 1) return std::nullopt;
  return positional[last_position + 1];
}

std::optional<std::string> cli_flag_value(const std::vector<std::string>& words,
                                          std::string_view flag) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word == flag) {
      // A flag as the last word yields nothing, and no later word can match either.
      if (i + 1 < words.size()) return words[i + 1];
      return std::nullopt;
    }
    if (word.size() > flag.size() && word.substr(0, flag.size()) == flag &&
        word[flag.size()] == '=') {
      return std::string(word.substr(flag.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace trevik::cartridge_runtime
