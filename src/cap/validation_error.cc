/*
 * Builds the display text of a validation error, which the stream operator reuses.
 */
#include "cap/validation_error.h"

namespace cap {

std::string ValidationError::to_string() const {
  return "Cap '" + cap_urn_ + "' has invalid schema: " + issue_;
}

std::ostream& operator<<(std::ostream& out, const ValidationError& error) {
  return out << error.to_string();
}

}  // namespace cap
