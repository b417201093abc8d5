#include "trevik/cartridge_runtime/cli_words.h"

#include <algorithm>

namespace trevik::cartridge_runtime {
namespace {

constexpr std::string_view kEndOfFlags = "--";

bool is_help_word(std::string_view word) { return word == "--help" || word == "-h"; }

}  // namespace

CliWords read_cli_words(const std::vector<std::string>& words,
                        std::span<const std::string> declared_flags) {
  CliWords out;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == kEndOfFlags) break;
    out.flag_words.push_back(word);
    if (is_help_word(word)) {
      out.asks_help = true;
      continue;
    }
    if (word.empty() || word.front() != '-') {
      out.positional.push_back(word);
      continue;
    }
    if (word.find('=') != std::string::npos || i + 1 == words.size()) continue;
    const std::string& next = words[i + 1];
    const bool declared =
        std::find(declared_flags.begin(), declared_flags.end(), word) != declared_flags.end();
    // A help word or "--" after a flag the command does not have is what it says, not a value:
    // the user cannot know which words such a flag would swallow.
    if (!declared && (is_help_word(next) || next == kEndOfFlags)) continue;
    out.flag_words.push_back(next);
    ++i;
  }
  if (i < words.size()) {
    out.positional.insert(out.positional.end(), words.begin() + i + 1, words.end());
  }
  return out;
}

CliWords read_cli_words(const cap::Cap& cap, const std::vector<std::string>& words) {
  std::vector<std::string> declared;
  for (const cap::CapArg& arg : cap.args) {
    for (const cap::ArgSource& source : arg.sources) {
      if (const std::string* flag = source.cli_flag()) declared.push_back(*flag);
    }
  }
  return read_cli_words(words, declared);
}

std::optional<std::string> first_word_past(const std::vector<std::string>& positional,
                                           std::uint64_t last_position) {
  // Compared this way round, no position a source can name overflows.
  if (positional.empty() || last_position >= positional.size() - 1) return std::nullopt;
  return positional[last_position + 1];
}

std::optional<std::string> cli_flag_value(std::span<const std::string> flag_words,
                                          std::string_view flag) {
  for (std::size_t i = 0; i < flag_words.size(); ++i) {
    std::string_view word = flag_words[i];
    if (word == flag) {
      // A flag as the last word yields nothing, and no later word can match either.
      if (i + 1 < flag_words.size()) return flag_words[i + 1];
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
