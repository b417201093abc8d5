// Whether a process exists, and the id of the calling process.
//
// Processes that share a cache coordinate through files that name the process
// owning a piece of work; a reader asks here whether that owner still runs.
// Thread-safe; nothing is delivered to the process asked about.
#pragma once

#include <cstdint>

namespace platform {

// True when a process with this id exists, also one of another user (the
// existence probe then fails with EPERM). False when the probe says there is
// no such process, and for ids that name no single process: 0 and values above
// the largest process id (they would address a process group or every process,
// which always "exists").
bool process_exists(uint32_t pid);

// The id of the calling process.
uint32_t current_process_id();

}  // namespace platform
