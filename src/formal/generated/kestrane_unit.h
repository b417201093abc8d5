// The kestrane library's compiled Tarn unit: credit, pool admission, request
// write gating and cap matching.
#pragma once

namespace formal::kestrane_unit {

// Runs the unit's one-time initialisation (CompiledUnit<KestraneUnit>); every
// native wrapper of the unit calls it before anything else. Thread-safe:
// concurrent first callers wait until the one running it has finished. Cheap
// after the first call. When the initialisation fails (the random source
// cannot be read) the process ends with the unit's panic text.
void ensure_initialized();

}  // namespace formal::kestrane_unit
