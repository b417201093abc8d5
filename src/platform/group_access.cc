#include "platform/group_access.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The bits the group needs to use what stands there as its owner does.
mode_t group_bits(mode_t mode) {
  return S_ISDIR(mode) ? (S_IRGRP | S_IWGRP | S_IXGRP) : (S_IRGRP | S_IWGRP);
}

bool owned_and_closed_to_group(const struct stat& st) {
  const mode_t wanted = group_bits(st.st_mode);
  return st.st_uid == ::geteuid() && (st.st_mode & wanted) != wanted;
}

std::error_code system_error(int error) { return std::error_code(error, std::generic_category()); }

// The folder `dir` stands in ("." for a bare name).
std::string parent_of(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

}  // namespace

bool group_may_write(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWGRP) != 0;
}

int open_to_group(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!owned_and_closed_to_group(st)) return 0;
  // fchmod keeps the setgid bit of a folder only when it is asked for.
  if (::fchmod(fd, (st.st_mode & 07777) | group_bits(st.st_mode)) != 0) return errno;
  return 0;
}

int open_to_group_in(int fd, const std::string& folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!owned_and_closed_to_group(st) || !group_may_write(folder)) return 0;
  return open_to_group(fd);
}

int open_to_group(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? 0 : errno;
  const int result = open_to_group(fd);
  ::close(fd);
  return result;
}

std::error_code make_group_directories(const std::string& dir) {
  fs::path target(dir);
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  // The folders that are missing, innermost first.
  std::vector<fs::path> missing;
  for (fs::path at = target; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return system_error(missing.empty() ? EEXIST : ENOTDIR);
      if (missing.empty() && owned_and_closed_to_group(st) && group_may_write(parent_of(at))) {
        open_to_group(at.native());
      }
      break;
    }
    if (errno != ENOENT) return system_error(errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int error = errno;
      struct stat st {};
      // Made meanwhile by another process: as good as made here.
      if (error == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return system_error(error);
    }
    if (group_may_write(parent_of(*it))) open_to_group(it->native());
  }
  return {};
}

}  // namespace platform
