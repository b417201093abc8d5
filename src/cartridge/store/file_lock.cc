#include "cartridge/store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "platform/fs_space.h"

namespace cartridge {
namespace {

// A lock is taken on whatever stands at the path, also a named pipe, whose
// open without O_NONBLOCK would wait for a writer; no terminal opened here
// becomes the process's.
constexpr int kLockOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// flock, resumed after a signal.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

common::Result<std::optional<FileLock>, VantorelError> FileLock::try_lock(
    const std::filesystem::path& path) {
  // Read-only is enough for flock, and lets a user lock a file another created.
  const int fd = ::open(path.c_str(), kLockOpenFlags | O_CREAT, 0666);
  if (fd < 0) {
    return common::err(fs_error("Failed to open download lock file " + path.string() + ": " +
                                platform::errno_text(errno)));
  }
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return common::err(fs_error("Failed to lock download lock file " + path.string() + ": " +
                                platform::errno_text(err)));
  }
  return std::optional<FileLock>(FileLock(fd));
}

common::Result<std::optional<FileLock>, VantorelError> FileLock::try_lock_for(
    const std::filesystem::path& path, std::chrono::milliseconds patience) {
  constexpr std::chrono::milliseconds kPoll{5};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto lock = try_lock(path);
    if (!lock.ok() || lock->has_value() || std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool FileLock::is_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kLockOpenFlags);
  if (fd < 0) return false;
  // A shared probe conflicts with an exclusive holder only, so two probes at
  // once never see each other.
  const bool held = flock_retrying(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also releases the probe's own lock
  return held;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace cartridge
