// Creating files and their parent directories so that a cache written by a
// process running as the superuser stays usable by its normal owner: new
// directories and files are handed to the owner and group of the directory
// they are created in.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "vek/runtime/file_utils/owned_fd.h"
#include "vek/runtime/io_error.h"

namespace vek::file_utils {

struct PrivilegedExecutionContext {
  bool elevated = false;  // effective user id 0

  // Computed once per process, on first use.
  static const PrivilegedExecutionContext& current();
};

namespace privilege_context {

// Opens `path` (relative to the working directory) for writing, creating it
// (mode 0666 under the umask, never truncated) and its missing parent
// directories (0777 under the umask). Elevated, new directories take the owner
// of the nearest directory that existed, and a new file that of its parent.
// Permission denied prints and logs the ownership hint first. Nothing is rolled
// back on failure.
common::Result<OwnedFd, runtime::IoError> create_file(const std::filesystem::path& path);

// Prints, in bright blue when standard error takes colour, and logs:
//   The process doesn't have correct read-write permission into path "P", please resets
//           ownership by 'sudo chown -R USER "P"'.
// (" -R " for a directory, " " for a file) and logs "Permission denied for path \"P\"".
void permission_warning(const std::filesystem::path& path, bool is_dir);

// The text of that hint for a given user.
std::string permission_message(const std::filesystem::path& path, bool is_dir,
                               std::string_view user);

}  // namespace privilege_context
}  // namespace vek::file_utils
