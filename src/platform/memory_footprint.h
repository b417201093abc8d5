// The memory use of the running process, as heartbeat replies report it.
//
// Linux has no single "physical footprint" figure; the closest is the private
// memory the process has dirtied and not shared: its anonymous resident pages
// plus what of them sits in swap. The resident size is the whole resident set.
// Both come from the kernel's per-process status file. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct MemoryFootprint {
  uint64_t physical_bytes = 0;  // RssAnon + VmSwap (VmRSS + VmSwap on kernels without RssAnon)
  uint64_t resident_bytes = 0;  // VmRSS
  bool operator==(const MemoryFootprint&) const = default;
};

// The footprint of the calling process (/proc/self/status); nothing when the
// file cannot be read or lacks a resident size.
std::optional<MemoryFootprint> process_memory_footprint();

// The footprint read from the status file at `path`; nothing as above.
std::optional<MemoryFootprint> read_memory_footprint(const char* path);

// The footprint described by the text of a status file: lines "Name:<blanks>N kB".
// Nothing when "VmRSS" is missing, or when one of the lines used does not hold a
// count of kB that fits 64 bits once turned into bytes.
std::optional<MemoryFootprint> parse_memory_footprint(std::string_view status_text);

}  // namespace platform
