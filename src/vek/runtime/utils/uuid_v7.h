// Time-ordered UUIDs of version 7: 48 bits of Unix time in milliseconds, then
// random bits, with the version and variant bits set. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vek::utils {

using UuidBytes = std::array<uint8_t, 16>;

// A new version 7 UUID for the given time, its random bits from the operating
// system's random source.
UuidBytes new_uuid_v7(uint64_t unix_millis);
// The same for the current time.
UuidBytes new_uuid_v7();

// The hyphenated lower-case form: 8-4-4-4-12 hexadecimal digits (36 characters).
std::string uuid_text(const UuidBytes& bytes);

}  // namespace vek::utils
