// The machine's total physical memory, as the system statistics report it.
//
// Linux reads it from sysinfo(2); /proc/meminfo's "MemTotal" line is the
// fallback. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// Total physical memory in bytes; 0 when the system does not tell.
uint64_t total_physical_memory();

// The "MemTotal" figure of a /proc/meminfo text, in bytes: nothing when the line
// is missing, not a count of kB, or beyond 64 bits once turned into bytes.
std::optional<uint64_t> parse_meminfo_total(std::string_view meminfo_text);

}  // namespace platform
