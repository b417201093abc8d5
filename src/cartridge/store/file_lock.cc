#include "cartridge/store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "cartridge/base/diagnostics.h"
#include "platform/fs_space.h"
#include "platform/group_access.h"

namespace cartridge {
namespace {

// A lock is taken on whatever stands at the path, also a named pipe, whose
// open without O_NONBLOCK would wait for a writer; no terminal opened here
// becomes the process's. A symbolic link is never followed: the cache makes
// none, and the open of one would make (or lock) a file wherever it points,
// outside the cache.
constexpr int kLockOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

// How long a process waits for another that is replacing a symbolic link in
// the same directory; that one holds the directory for a few system calls.
constexpr std::chrono::seconds kLinkRepairPatience{10};
constexpr std::chrono::milliseconds kLinkRepairPoll{5};

// flock, resumed after a signal.
int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

VantorelError open_failure(const std::filesystem::path& path, int error) {
  return fs_error(
      "Failed to open download lock file " + path.string() + ": " + platform::errno_text(error),
      std::error_code(error, std::system_category()));
}

// Opens (creating) the lock file at `path` where a symbolic link stood: the
// link is removed, never followed, and a lock file made in its place. Every
// process that meets the link does this holding the lock of the directory
// itself, and removes what stands there only while it is still a link: so no
// process ever removes a lock file that another one made and may hold.
common::Result<int, VantorelError> open_in_place_of_link(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return common::err(open_failure(path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // also releases the directory's lock
  } closer{dir_fd};
  const auto deadline = std::chrono::steady_clock::now() + kLinkRepairPatience;
  while (flock_retrying(dir_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return common::err(open_failure(path, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return common::err(fs_error("Failed to open download lock file " + path.string() +
                                  ": a symbolic link stands there, and another process has "
                                  "held its directory for " +
                                  std::to_string(kLinkRepairPatience.count()) +
                                  " seconds while replacing it"));
    }
    std::this_thread::sleep_for(kLinkRepairPoll);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::store",
                    "Removing the symbolic link " + path.string() +
                        " that stands in place of a download lock file (the cache makes no "
                        "links and follows none); a lock file is made there instead");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return common::err(
          fs_error("Failed to remove the symbolic link " + path.string() +
                       " in place of a download lock file: " + platform::errno_text(err),
                   std::error_code(err, std::system_category())));
    }
  }
  const int fd = ::open(path.c_str(), kLockOpenFlags | O_CREAT, 0666);
  if (fd < 0) return common::err(open_failure(path, errno));
  return fd;
}

}  // namespace

common::Result<std::optional<FileLock>, VantorelError> FileLock::lock_open_file(
    int fd, const std::filesystem::path& path, int operation) {
  if (flock_retrying(fd, operation | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return common::err(fs_error(
        "Failed to lock download lock file " + path.string() + ": " + platform::errno_text(err),
        std::error_code(err, std::system_category())));
  }
  return std::optional<FileLock>(FileLock(fd));
}

common::Result<std::optional<FileLock>, VantorelError> FileLock::try_lock(
    const std::filesystem::path& path) {
  // Read-only is enough for flock, and lets a user lock a file another created.
  int fd = ::open(path.c_str(), kLockOpenFlags | O_CREAT, 0666);
  if (fd < 0 && errno == ELOOP) {
    auto opened = open_in_place_of_link(path);
    if (!opened.ok()) return common::err(std::move(opened).error());
    fd = *opened;
  }
  if (fd < 0) return common::err(open_failure(path, errno));
  // Every user of a shared cache locks the same files; best effort, as the
  // lock needs only the right to read.
  platform::open_to_sharers_in(fd, path.has_parent_path() ? path.parent_path().native() : ".");
  return lock_open_file(fd, path, LOCK_EX);
}

common::Result<std::optional<FileLock>, VantorelError> FileLock::try_lock_shared(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), kLockOpenFlags);
  if (fd < 0) return common::err(open_failure(path, errno));
  return lock_open_file(fd, path, LOCK_SH);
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
  // A shared probe conflicts with an exclusive holder only, so probes and
  // shared holders never count.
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
