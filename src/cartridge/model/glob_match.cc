/*
 * Matches a name against a star pattern by cutting the pattern at its stars and placing the
 * literal pieces from left to right. Patterns with no star or just one are settled by direct
 * comparisons before the general loop.
 */
#include "cartridge/model/glob_match.h"

#include <vector>

namespace cartridge {

bool glob_match(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern.empty()) return name.empty();
  if (pattern.find('*') == std::string_view::npos) return pattern == name;

  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }

  if (pieces.size() == 2) {
    std::string_view prefix = pieces[0], suffix = pieces[1];
    if (prefix.empty()) return name.ends_with(suffix);
    if (suffix.empty()) return name.starts_with(prefix);
    // The length test keeps prefix and suffix from sharing bytes: "ab*ba" must not match "aba",
    // which has 3 bytes where 4 are needed.
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
  }

  size_t pos = 0;
  const size_t last = pieces.size() - 1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    // Leading, trailing and doubled stars give empty pieces, which constrain nothing.
    if (piece.empty()) continue;
    if (i == 0) {
      if (!name.starts_with(piece)) return false;
      pos = piece.size();
    } else if (i == last) {
      // The last piece must end the name without overlapping what earlier
      // pieces consumed.
      return name.size() - pos >= piece.size() && name.ends_with(piece);
    } else {
      // Taking the leftmost hit leaves the most room for later pieces, so no backtracking is
      // needed.
      size_t found = name.find(piece, pos);
      if (found == std::string_view::npos) return false;
      pos = found + piece.size();
    }
  }
  return true;
}

}  // namespace cartridge
