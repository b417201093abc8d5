// ValidationError: a cap definition that breaks one of the definition rules.
//
// A plain value. Its one kind, InvalidCapSchema, carries the canonical text of the cap's URN
// and the message of the broken rule; the display text is
// "Cap '<cap_urn>' has invalid schema: <issue>".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace cap {

class ValidationError {
 public:
  enum class Kind : std::uint8_t { InvalidCapSchema };

  static ValidationError invalid_cap_schema(std::string cap_urn, std::string issue) {
    return ValidationError(std::move(cap_urn), std::move(issue));
  }

  Kind kind() const { return Kind::InvalidCapSchema; }
  const std::string& cap_urn() const { return cap_urn_; }
  const std::string& issue() const { return issue_; }

  std::string to_string() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;

 private:
  ValidationError(std::string cap_urn, std::string issue)
      : cap_urn_(std::move(cap_urn)), issue_(std::move(issue)) {}

  std::string cap_urn_;
  std::string issue_;
};

std::ostream& operator<<(std::ostream& out, const ValidationError& error);

}  // namespace cap
