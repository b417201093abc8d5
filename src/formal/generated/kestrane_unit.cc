/*
 * Forwards the unit's one-time initialisation to CompiledUnit, instantiated for KestraneUnit.
 */
#include "formal/generated/kestrane_unit.h"

#include "formal/generated/compiled_unit.h"

namespace formal::kestrane_unit {

void ensure_initialized() {
  generated::CompiledUnit<generated::KestraneUnit>::ensure_initialized();
}

}  // namespace formal::kestrane_unit
