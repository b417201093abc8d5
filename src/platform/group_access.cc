#include "platform/group_access.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/make_directories.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The bits `sharers` need to use what stands there as its owner does.
mode_t sharers_bits(mode_t mode, Sharers sharers) {
  const mode_t group = S_ISDIR(mode) ? (S_IRGRP | S_IWGRP | S_IXGRP) : (S_IRGRP | S_IWGRP);
  const mode_t others = S_ISDIR(mode) ? (S_IROTH | S_IWOTH | S_IXOTH) : (S_IROTH | S_IWOTH);
  switch (sharers) {
    case Sharers::kNone:
      return 0;
    case Sharers::kGroup:
      return group;
    case Sharers::kEveryone:
      return group | others;
  }
  return 0;
}

bool owned_and_closed_to(const struct stat& st, Sharers sharers) {
  const mode_t wanted = sharers_bits(st.st_mode, sharers);
  return st.st_uid == ::geteuid() && (st.st_mode & wanted) != wanted;
}

// The folder `dir` stands in ("." for a bare name).
std::string parent_of(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

}  // namespace

Sharers sharers_of(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Sharers::kNone;
  if ((st.st_mode & S_IWOTH) != 0) return Sharers::kEveryone;
  if ((st.st_mode & S_IWGRP) != 0) return Sharers::kGroup;
  return Sharers::kNone;
}

int open_to(int fd, Sharers sharers) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!owned_and_closed_to(st, sharers)) return 0;
  // fchmod keeps the setgid bit of a folder only when it is asked for.
  if (::fchmod(fd, (st.st_mode & 07777) | sharers_bits(st.st_mode, sharers)) != 0) return errno;
  return 0;
}

int open_to_sharers_in(int fd, const std::string& folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // The folder is looked at only for what is this user's and not yet open to
  // the widest sharers there are.
  if (!owned_and_closed_to(st, Sharers::kEveryone)) return 0;
  return open_to(fd, sharers_of(folder));
}

int open_to(const std::string& path, Sharers sharers) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? 0 : errno;
  const int result = open_to(fd, sharers);
  ::close(fd);
  return result;
}

std::error_code make_shared_directories(const std::string& dir) {
  return make_directories(
      dir, [](const std::string& made) { open_to(made, sharers_of(parent_of(made))); },
      [](const std::string& stood) {
        struct stat st {};
        if (::stat(stood.c_str(), &st) == 0 && owned_and_closed_to(st, Sharers::kEveryone)) {
          open_to(stood, sharers_of(parent_of(stood)));
        }
      });
}

}  // namespace platform
