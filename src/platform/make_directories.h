// Creating a folder and its missing parents, as mkdir -p does.
//
// Paths are byte strings. Thread-safe; no state.
#pragma once

#include <functional>
#include <string>
#include <system_error>

namespace platform {

// Creates `dir` and its missing parents (mode 0777 less the umask). `made` is
// called with each folder made here, outermost first, and `stood` with `dir`
// when it stood already as a folder. A folder another process makes at the
// same moment counts as made, but is not passed to `made` (it is theirs). The
// error is that of the first step that failed (EEXIST or ENOTDIR when
// something other than a folder stands on the way).
std::error_code make_directories(const std::string& dir,
                                 const std::function<void(const std::string& made)>& made,
                                 const std::function<void(const std::string& dir)>& stood = {});

}  // namespace platform
