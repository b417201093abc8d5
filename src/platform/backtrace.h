// Capture and text rendering of the calling thread's backtrace.
#pragma once

#include <string>

namespace platform {

// The calling thread's backtrace, innermost frame first, one line per frame,
// each ending in a line feed. The text of a line is the platform's own
// rendering (module, offset, address). Empty when nothing could be captured.
// Safe from any thread; allocates.
std::string current_backtrace();

}  // namespace platform
