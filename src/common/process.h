// Process-wide start-up settings.
#pragma once

namespace common {

// Ignores SIGPIPE so that writing to a closed pipe fails with EPIPE instead of
// killing the process. Call once at start-up, before any thread starts.
void ignore_sigpipe();

}  // namespace common
