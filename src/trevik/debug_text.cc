/*
 * Keeps an absent text distinct from an empty one.
 */
#include "trevik/debug_text.h"

namespace trevik {

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + debug_quoted(*text) + ")";
}

}  // namespace trevik
