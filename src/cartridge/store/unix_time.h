// Wall-clock time stamps of the model records: whole seconds since
// 1970-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>

namespace cartridge {

// The system clock's whole seconds since the epoch, fractions truncated; 0 when
// the clock reads earlier than the epoch. Any thread.
uint64_t now_unix_seconds();

}  // namespace cartridge
