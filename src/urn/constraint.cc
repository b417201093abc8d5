#include "urn/constraint.h"

namespace urn {

Constraint constraint_of(std::optional<std::string_view> stored) {
  if (!stored) return Constraint::no_constraint();
  const std::string_view s = *stored;
  if (s == "!") return Constraint::absent();
  if (s == "?") return Constraint::any_or_absent();
  if (s == "*") return Constraint::present();
  if (s.starts_with("?=")) return Constraint::absent_or_not(std::string(s.substr(2)));
  if (s.starts_with("!=")) return Constraint::present_not(std::string(s.substr(2)));
  // Everything else, the empty text and other single characters included, is a value.
  return Constraint::exact(std::string(s));
}

}  // namespace urn
