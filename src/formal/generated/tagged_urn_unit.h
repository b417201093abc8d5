// The tagged URN's compiled Tarn unit: tag matching (constraints, refinement
// and the prepared matching form of a tagged URN). A unit of its own, apart
// from the kestrane library's unit, with its own constants; it initialises
// independently.
#pragma once

namespace formal::tagged_urn_unit {

// Runs the unit's one-time initialisation; every native wrapper of the unit
// calls it before anything else. Thread-safe: concurrent first callers wait
// until the one running it has finished. Cheap after the first call.
void ensure_initialized();

}  // namespace formal::tagged_urn_unit
