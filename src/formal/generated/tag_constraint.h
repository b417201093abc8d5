// Constraint: what one tag of a tagged URN allows for its key, and its Tarn
// value (the native mirror of the tag constraint type of the tagged URN unit).
//
// The kind numbers are the Tarn constructor indexes. Tarn values:
//   NoConstraint, AnyOrAbsent, Present, Absent  the boxed scalars 0, 1, 3, 6
//   AbsentOrNot v, PresentNot v, Exact v         constructor 2, 4 or 5 with one
//                                                object field: v as a string
// Converting a Constraint builds single-threaded objects on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "formal/runtime/tarn_type.h"

namespace formal::tagged_urn {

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
  bool has_value() const { return carries_value(kind_); }

  static constexpr bool carries_value(Kind kind) {
    return kind == Kind::AbsentOrNot || kind == Kind::PresentNot || kind == Kind::Exact;
  }

  friend bool operator==(const Constraint&, const Constraint&) = default;

 private:
  explicit Constraint(Kind kind, std::string value = {}) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::string value_;
};

}  // namespace formal::tagged_urn

namespace formal::runtime {

template <>
struct TarnType<tagged_urn::Constraint> {
  static Obj into_tarn(tagged_urn::Constraint c);
  // A kind number above 6 is the internal panic
  // "invalid constructor tag <n> for TaggedUrn.Constraint".
  static tagged_urn::Constraint from_tarn(Obj o);
};

}  // namespace formal::runtime
