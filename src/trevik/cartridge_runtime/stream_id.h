// Stream ids that the runtime makes: fresh random version-4 UUIDs written as 36
// lowercase characters, hex digits in groups of 8, 4, 4, 4 and 12 joined by
// hyphens. Any thread.
#pragma once

#include <string>

#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

// The hyphenated lowercase text of 16 UUID bytes.
std::string uuid_text(const MessageId::UuidBytes& bytes);

// A new random stream id.
std::string new_stream_id();

}  // namespace trevik::cartridge_runtime
