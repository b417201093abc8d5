// Limits shared by the CBOR reader and writer.
#pragma once

#include <cstddef>

namespace trevik {

// Most containers (arrays, maps, tags) open at once inside one data item; the
// outermost container is the first level. The writer refuses to produce what
// the reader would refuse to read.
inline constexpr size_t kCborMaxDepth = 256;

}  // namespace trevik
