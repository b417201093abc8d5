/*
 * Wraps the compiled definitions for native callers: make turns a prefix and tags into a shareable
 * form, and the other functions compare two such forms. Each call initialises the unit before it
 * builds or reads a Tarn value.
 */
#include "formal/generated/tagged_urn_exec.h"

#include "formal/generated/codegen.h"
#include "formal/generated/tagged_urn_definitions.h"
#include "formal/generated/tagged_urn_unit.h"

namespace formal::tagged_urn::exec {

namespace defs = generated::tagged_urn_unit;
using runtime::into_tarn;
using runtime::Obj;

std::optional<TarnRef> make(std::string prefix, List<std::pair<std::string, Constraint>> tags) {
  tagged_urn_unit::ensure_initialized();
  Obj p = into_tarn(std::move(prefix));
  Obj l = into_tarn(std::move(tags));
  Obj option = defs::TaggedUrn_Exec_make(p, l);
  if (runtime::is_scalar(option)) return std::nullopt;
  TarnRef form = TarnRef::adopt(generated::take_field(option, 0));
  // Marking must come before the return, since copies of the form may then reach other threads.
  form.mark_mt();
  return form;
}

bool refines(TarnRef instance, TarnRef pattern) {
  tagged_urn_unit::ensure_initialized();
  return defs::TaggedUrn_Exec_refines(instance.get(), pattern.get());
}

bool refines_closed(TarnRef instance, TarnRef pattern) {
  tagged_urn_unit::ensure_initialized();
  // This definition consumes its arguments, so the references are released to it, not lent with
  // get.
  return defs::TaggedUrn_Exec_refinesClosed(instance.release(), pattern.release());
}

bool equivalent(TarnRef a, TarnRef b) {
  tagged_urn_unit::ensure_initialized();
  // A form with ?k and one that omits k refine each other, so differing tag lists can be
  // equivalent.
  return defs::TaggedUrn_Exec_refines(a.get(), b.get()) &&
         defs::TaggedUrn_Exec_refines(b.get(), a.get());
}

bool comparable(TarnRef a, TarnRef b) {
  tagged_urn_unit::ensure_initialized();
  return defs::TaggedUrn_Exec_refines(a.get(), b.get()) ||
         defs::TaggedUrn_Exec_refines(b.get(), a.get());
}

}  // namespace formal::tagged_urn::exec
