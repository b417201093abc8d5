// Stream ids that this side makes for its own streams (outputs of a request,
// arguments of a peer call).
#pragma once

#include <string>

namespace trevik::cartridge_runtime {

// A fresh random version-4 UUID as 36 lowercase hexadecimal characters with
// hyphens. Any thread.
std::string new_stream_id();

}  // namespace trevik::cartridge_runtime
