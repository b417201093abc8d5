/*
 * Creates a directory tree by one of two routes, chosen by access, and turns a failure into an
 * IoError. For the two error codes that can mean a non-directory is in the path, it then walks
 * upward to name that entry.
 */
#include "vek/core/make_directories.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/group_access.h"

namespace vek::core {
namespace {

namespace fs = std::filesystem;

// The nearest entry at or above `dir` that exists, when it is no directory
// (symbolic links followed); empty otherwise.
fs::path entry_in_the_way(const fs::path& dir) {
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing and can be named
    // as the obstacle.
    if (!fs::exists(fs::symlink_status(at, ec)) || ec) {
      // A root is its own parent, so without this break the walk would never end.
      if (at == at.parent_path()) break;
      continue;
    }
    std::error_code followed;
    // The first existing entry decides: for /a/f/x with f a file, x is passed over and /a/f is
    // returned.
    return fs::is_directory(fs::status(at, followed)) ? fs::path() : at;
  }
  return {};
}

}  // namespace

IoResult<void> make_directories(const fs::path& dir, FolderAccess access) {
  std::error_code ec;
  if (access == FolderAccess::kSharersOfParent) {
    ec = platform::make_shared_directories(dir.native());
  } else {
    fs::create_directories(dir, ec);
  }
  if (!ec) return {};
  std::string context = "Failed to create directory " + dir.string();
  if (ec.value() == ENOTDIR || ec.value() == EEXIST) {
    if (const fs::path in_the_way = entry_in_the_way(dir); !in_the_way.empty()) {
      context += " (" + in_the_way.string() + " is not a directory)";
    }
  }
  return common::err(IoError::from_errno(ec.value(), context));
}

}  // namespace vek::core
