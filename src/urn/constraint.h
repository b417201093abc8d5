// Constraint: what one tag of a tagged URN allows for its key.
//
// Every tag's meaning lives in its stored value text; constraint_of() reads it. The kind
// numbers are fixed: the matching code passes them to compiled definitions as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace urn {

class Constraint {
 public:
  enum class Kind : std::uint8_t {
    NoConstraint = 0,  // key not written: absent or any value
    AnyOrAbsent = 1,   // ?k: absent or any value
    AbsentOrNot = 2,   // k?=v: absent, or a value other than v
    Present = 3,       // k: any value
    PresentNot = 4,    // k!=v: a value other than v
    Exact = 5,         // k=v: exactly v
    Absent = 6,        // !k: absent
  };

  static Constraint no_constraint() { return Constraint(Kind::NoConstraint); }
  static Constraint any_or_absent() { return Constraint(Kind::AnyOrAbsent); }
  static Constraint absent_or_not(std::string value) {
    return Constraint(Kind::AbsentOrNot, std::move(value));
  }
  static Constraint present() { return Constraint(Kind::Present); }
  static Constraint present_not(std::string value) {
    return Constraint(Kind::PresentNot, std::move(value));
  }
  static Constraint exact(std::string value) { return Constraint(Kind::Exact, std::move(value)); }
  static Constraint absent() { return Constraint(Kind::Absent); }

  Kind kind() const { return kind_; }
  // The value of AbsentOrNot, PresentNot and Exact (empty for the other kinds).
  const std::string& value() const { return value_; }
  // Whether the kind carries a value.
  bool has_value() const {
    return kind_ == Kind::AbsentOrNot || kind_ == Kind::PresentNot || kind_ == Kind::Exact;
  }

  friend bool operator==(const Constraint&, const Constraint&) = default;

 private:
  explicit Constraint(Kind kind, std::string value = {}) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::string value_;
};

// Reads a stored value (none when the key has no entry) as a constraint.
Constraint constraint_of(std::optional<std::string_view> stored);

}  // namespace urn
