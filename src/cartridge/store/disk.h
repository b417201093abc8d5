// Free disk space before a download.
#pragma once

#include <cstdint>
#include <string_view>

#include "cartridge/model/error.h"
#include "common/result.h"

namespace cartridge {

// Bytes available to unprivileged users on the file system that holds path,
// or would hold it: when path does not exist yet, its nearest existing
// ancestor is asked (a relative path whose folders are all missing is asked
// about the current directory). Blocks times the fundamental block size,
// saturating at 2^64-1.
//
// Fails with FileSystem "Cannot statvfs '{path}' — no existing ancestor on the
// path", or "statvfs('{existing}') failed: {ERRNAME}: {description}"; a path
// with a NUL byte names no file and fails the latter way with EINVAL.
common::Result<uint64_t, VantorelError> available_bytes_at(std::string_view path);

}  // namespace cartridge
