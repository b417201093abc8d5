// How much a pipe holds before its writer has to wait.
//
// A pipe holds 64 KiB by default, so a stream of large frames wakes its reader
// and its writer in turn every 64 KiB; where a wake-up is dear (a virtual
// machine) that, and not the copying, sets the pace. Host frame mode widens its
// output once it sends a large payload.
#pragma once

#include <cstddef>

namespace platform {

// Asks for a pipe of at least `bytes` behind `fd`. True when the pipe now holds
// that much; false, with nothing changed, when `fd` is no pipe, the system caps
// the size lower for this user, or the system has no such setting.
bool widen_pipe(int fd, size_t bytes);

}  // namespace platform
