/*
 * Carries a Constraint over to its Tarn value and back. The kind number doubles as the constructor
 * index both ways, so kinds without a value travel as boxed scalars and the others as one-field
 * objects. Reading checks number and shape before it touches a field.
 */
#include "formal/generated/tag_constraint.h"

#include "formal/generated/codegen.h"

namespace formal::runtime {

using tagged_urn::Constraint;

Obj TarnType<Constraint>::into_tarn(Constraint c) {
  const auto kind = static_cast<std::uint8_t>(c.kind());
  if (!c.has_value()) return box(kind);
  Obj o = NativeBackend::alloc_ctor(kind, 1, 0);
  ctor_set(o, 0, TarnType<std::string>::into_tarn(std::string(c.value())));
  return o;
}

Constraint TarnType<Constraint>::from_tarn(Obj o) {
  const unsigned kind = generated::ctor_tag(o);
  // The shape must agree with the kind: a boxed 5 claims Exact but has no field to read, so it
  // panics just as a kind of 7 does.
  if (kind > static_cast<unsigned>(Constraint::Kind::Absent) ||
      is_scalar(o) == Constraint::carries_value(static_cast<Constraint::Kind>(kind))) {
    invalid_constructor_tag(kind, "TaggedUrn.Constraint");
  }
  switch (static_cast<Constraint::Kind>(kind)) {
    case Constraint::Kind::NoConstraint:
      return Constraint::no_constraint();
    case Constraint::Kind::AnyOrAbsent:
      return Constraint::any_or_absent();
    case Constraint::Kind::AbsentOrNot:
      return Constraint::absent_or_not(TarnType<std::string>::from_tarn(ctor_get(o, 0)));
    case Constraint::Kind::Present:
      return Constraint::present();
    case Constraint::Kind::PresentNot:
      return Constraint::present_not(TarnType<std::string>::from_tarn(ctor_get(o, 0)));
    case Constraint::Kind::Exact:
      return Constraint::exact(TarnType<std::string>::from_tarn(ctor_get(o, 0)));
    case Constraint::Kind::Absent:
      return Constraint::absent();
  }
  invalid_constructor_tag(kind, "TaggedUrn.Constraint");
}

}  // namespace formal::runtime
