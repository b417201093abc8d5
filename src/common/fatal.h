// Fatal invariant stops.
//
// A broken invariant that no input can reach ends the process: the text goes to
// standard error with a newline, then the process exits with status 1 without
// running destructors or atexit handlers (safe from any thread).
#pragma once

#include <string_view>

namespace common {

[[noreturn]] void fatal(std::string_view text);

// Same as fatal() but ends with abort(), for the places that must abort.
[[noreturn]] void fatal_abort(std::string_view text);

// Writes text and a newline straight to file descriptor 2, ignoring errors.
void write_stderr_line(std::string_view text);

}  // namespace common
