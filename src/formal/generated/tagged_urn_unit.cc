/*
 * Ties the tagged URN unit to the one-time initialisation in CompiledUnit.
 */
#include "formal/generated/tagged_urn_unit.h"

#include "formal/generated/compiled_unit.h"

namespace formal::tagged_urn_unit {

void ensure_initialized() { generated::CompiledUnit<generated::TaggedUrnUnit>::ensure_initialized(); }

}  // namespace formal::tagged_urn_unit
