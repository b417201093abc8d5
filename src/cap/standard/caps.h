// The standard caps that every cartridge carries.
//
// The identity cap takes any data and gives it back unchanged; every manifest must hold a cap
// that accepts its URN, and the cartridge runtime answers it with a handler of its own.
#pragma once

#include <string_view>

#include "cap/cap.h"
#include "urn/cap_urn.h"

namespace cap {

// The identity cap URN: in and out both "media:", effect none.
inline constexpr std::string_view CAP_IDENTITY = "cap:effect=none";

// CAP_IDENTITY parsed. A parse failure is a broken constant and stops the program with
// "BUG: CAP_IDENTITY constant is invalid: <error>".
urn::CapUrn identity_urn();

// A new identity cap: title "Identity", alias "identity", one required argument "input" fed
// from stdin as "media:", one output "output" of "media:".
Cap identity_cap();

}  // namespace cap
