// Stream ids that the runtime makes for its own output streams.
#pragma once

#include <string>

namespace trevik::cartridge_runtime {

// A fresh random version-4 UUID as 36-character lowercase text with hyphens,
// e.g. "0f1e2d3c-4b5a-4987-a6b5-c4d3e2f10a1b". Callable from any thread.
std::string new_stream_id();

}  // namespace trevik::cartridge_runtime
