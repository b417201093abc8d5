#include "cartridge/store/sidecar_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace cartridge {
namespace {

// Never a link, never a wait for a writer of a named pipe, never a terminal
// made the process's.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
constexpr std::chrono::milliseconds kPoll{2};

// The regular file at `path` opened for the lock; -1 when there is none, or
// it cannot be opened.
int open_record(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `path` names the very file open at `fd` now.
bool still_names(const std::filesystem::path& path, int fd) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace

std::optional<SidecarLock> SidecarLock::take(const std::filesystem::path& path,
                                             std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int fd = -1;
  for (;;) {
    if (fd < 0) {
      fd = open_record(path);
      if (fd < 0) return std::nullopt;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (still_names(path, fd)) return SidecarLock(fd);
      // Replaced while this one waited: the new record is the one to lock.
      ::close(fd);
      fd = -1;
    } else if (errno != EINTR && errno != EWOULDBLOCK) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (fd >= 0) std::this_thread::sleep_for(kPoll);
  }
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

SidecarLock::SidecarLock(SidecarLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SidecarLock& SidecarLock::operator=(SidecarLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SidecarLock::~SidecarLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace cartridge
