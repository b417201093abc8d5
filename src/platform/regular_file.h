// Opening a file that must be a regular one, without waiting on whatever
// else may stand at its path.
//
// The open of a named pipe waits until its other end is opened too (a writer
// for a reader, a reader for a writer), and the open of a device may wait for
// the device. A file of the model cache that a user or an accident replaced
// by such an entry would hold whoever opens it for ever. open_regular_file
// never waits there: it opens without blocking and then checks, through the
// descriptor it opened, that a regular file stands there, which leaves no
// window between the check and the use. Thread-safe.
#pragma once

#include <string_view>

#include "common/result.h"

namespace platform {

// The error of open_regular_file when what stands at the path is neither a
// regular file nor a directory (a named pipe, a socket, a device). No errno
// value is 0.
inline constexpr int kNotRegularFile = 0;

// Opens the regular file at `path` with `flags`: the access mode and whatever
// the caller needs of O_CREAT, O_TRUNC, O_APPEND, O_NOFOLLOW (symbolic links
// are followed without it); O_CLOEXEC and O_NOCTTY are added, and `mode` is
// that of a file O_CREAT creates. Answers the descriptor, the caller's to
// close, in blocking mode like that of any open. Failures: the errno of the
// failed call (EINVAL for a path with a NUL byte, EISDIR for a directory,
// whatever the access mode), or kNotRegularFile, with nothing left open. An
// entry that is not a regular file is never truncated; a device may see its
// open and close.
common::Result<int, int> open_regular_file(std::string_view path, int flags, unsigned mode = 0666);

}  // namespace platform
