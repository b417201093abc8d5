// Copying permissions, times and ownership from one file's metadata onto another path.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "common/result.h"
#include "vek/runtime/io_error.h"

namespace vek::file_utils {

// Sets the permission bits of `path` to those of `metadata` (a failure is
// returned), then, unless the path is not valid UTF-8 or holds a NUL byte: with
// `set_ownership` its owner and group, and its access and modification times
// (following symbolic links). Failures of those last two are ignored.
common::Result<void, runtime::IoError> set_file_metadata(const std::filesystem::path& path,
                                                         const struct stat& metadata,
                                                         bool set_ownership);

}  // namespace vek::file_utils
