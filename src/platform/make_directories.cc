/*
 * Walks up from the target with stat until something exists, collecting the missing folders on the
 * way, then runs mkdir over that list backwards so that each parent exists before its child.
 * Callbacks report what stood or was made, and the first failing step ends the call, leaving
 * folders already made in place.
 */
#include "platform/make_directories.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

namespace platform {

std::error_code make_directories(const std::string& dir,
                                 const std::function<void(const std::string& made)>& made,
                                 const std::function<void(const std::string& dir)>& stood) {
  namespace fs = std::filesystem;
  const auto system_error = [](int error) {
    return std::error_code(error, std::generic_category());
  };
  fs::path target(dir);
  // Drops the empty last component of "a/b/", so the walk starts at "a/b"; "/" stays whole.
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  // The folders that are missing, innermost first.
  std::vector<fs::path> missing;
  for (fs::path at = target; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return system_error(missing.empty() ? EEXIST : ENOTDIR);
      if (missing.empty() && stood) stood(at.native());
      break;
    }
    if (errno != ENOENT) return system_error(errno);
    missing.push_back(at);
    // The root is its own parent, so without this the walk would never end.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      // Saved first, since the stat below may overwrite errno.
      const int error = errno;
      struct stat st {};
      // Made meanwhile by another process: as good as made here.
      if (error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return system_error(error);
    }
    if (made) made(it->native());
  }
  return {};
}

}  // namespace platform
