// The permission bits of what stands at a path, for the tests of the modes
// the program gives the folders and files it makes.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace test_support {

// The mode bits (permissions, setuid, setgid, sticky) of the entry at `path`
// itself, a symbolic link not followed; 0 when it cannot be looked at.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace test_support
