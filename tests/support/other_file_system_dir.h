// OtherFileSystemDir: a fresh folder on another file system than a given
// path, for the tests of what the cache does with a folder it cannot rename
// into. It is made under /dev/shm (a memory file system on Linux) and removed
// with everything in it when the object goes away. Where none can be had (no
// /dev/shm, or /dev/shm on the same file system), path() is empty and
// unavailable() tells why: the test skips with that text.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

class OtherFileSystemDir {
 public:
  explicit OtherFileSystemDir(const std::filesystem::path& than) {
    const std::filesystem::path base = "/dev/shm";
    struct stat base_st;
    struct stat than_st;
    if (::stat(base.c_str(), &base_st) != 0 || !S_ISDIR(base_st.st_mode)) {
      unavailable_ = "no folder /dev/shm on this machine for another file system";
      return;
    }
    if (::stat(than.c_str(), &than_st) != 0) {
      unavailable_ = "cannot stat " + than.string();
      return;
    }
    if (base_st.st_dev == than_st.st_dev) {
      unavailable_ = "/dev/shm is on the file system of " + than.string();
      return;
    }
    std::string tmpl = (base / "vantorel-other-fs-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      unavailable_ = "cannot make a folder in /dev/shm";
      return;
    }
    path_ = tmpl;
  }
  ~OtherFileSystemDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OtherFileSystemDir(const OtherFileSystemDir&) = delete;
  OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Why there is no folder; empty when there is one.
  const std::string& unavailable() const { return unavailable_; }

 private:
  std::filesystem::path path_;
  std::string unavailable_;
};

}  // namespace test_support
