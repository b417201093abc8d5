// Bytes from the system random source, for identifiers (UUIDs, message ids).
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Fills out[0..n) from getrandom(2), retrying interrupted and short reads.
// A failing random source stops the program: no identifier may be guessed.
void fill_random(uint8_t* out, size_t n);

}  // namespace common
