// The kestrane library's compiled Tarn unit: credit, pool admission, request
// write gating and cap matching.
#pragma once

namespace formal::kestrane_unit {

// Runs the unit's one-time initialisation; every native wrapper of the unit
// calls it before anything else. Thread-safe: concurrent first callers wait
// until the one running it has finished. Cheap after the first call.
void ensure_initialized();

}  // namespace formal::kestrane_unit
