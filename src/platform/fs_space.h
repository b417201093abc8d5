// File-system queries behind one narrow seam: whether a path has metadata,
// the free space of the file system holding a path, which file system holds
// it, and errno texts.
//
// Paths are byte strings; one that contains a NUL byte can name no file and is
// refused with EINVAL instead of being cut at the NUL. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// Block counts of one file system, as statvfs reports them.
struct FsSpace {
  uint64_t blocks_available = 0;  // blocks free for unprivileged users
  uint64_t fragment_size = 0;     // the fundamental block size in bytes
};

// statvfs of path; the error is the errno value (EINVAL for an embedded NUL).
common::Result<FsSpace, int> filesystem_space(std::string_view path);

// The device number of the file system holding path (stat, following
// symbolic links): two paths with the same number lie on one file system,
// where a rename can move an entry from one to the other. The error is the
// errno value (EINVAL for an embedded NUL).
common::Result<uint64_t, int> filesystem_device(std::string_view path);

// True when stat (following symbolic links) succeeds for path.
bool path_has_metadata(std::string_view path);

// "ENOENT: No such file or directory": the symbolic name of an errno value, ": "
// and the system's description. Unknown values read "E{n}: Unknown error {n}".
std::string errno_text(int err);

}  // namespace platform
