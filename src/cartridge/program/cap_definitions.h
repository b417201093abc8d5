// The definitions of the cartridge's eleven model caps, as a JSON array of cap definitions
// compiled into the program.
//
// The document is a constant: its caps are in the order the manifest lists them, every cap
// URN is in canonical text. read_cap_definitions() reads it with the cap-definition reader; a
// failure there is a defect of the build, and stops the program.
#pragma once

#include <string_view>
#include <vector>

#include "cap/cap.h"

namespace cartridge {

// The embedded document, UTF-8 JSON text.
std::string_view cap_definitions_json();

// The document's caps in document order. A document that does not read stops the program
// with a message that asks for a rebuild.
std::vector<cap::Cap> read_cap_definitions();

}  // namespace cartridge
