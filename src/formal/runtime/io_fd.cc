/*
 * Turns POSIX calls into functions that report open, read, write and seek failures through their
 * results, so callers need not look at errno.
 */
#include "formal/runtime/io_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <limits>

namespace formal::runtime {

int fd_open_read(const char* path) {
  for (;;) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

std::int64_t fd_read(int fd, void* dest, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, dest, n);
    // Zero means end of input and has to return here, since errno says something only after a
    // negative result.
    if (r >= 0) return r;
    if (errno != EINTR) return -static_cast<std::int64_t>(errno);
  }
}

WriteOutcome fd_write_all(int fd, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {WriteStatus::kErrno, errno};
    }
    if (w == 0) return {WriteStatus::kAcceptedNothing, 0};
    // Only the accepted part is skipped: with n = 10 and w = 4, p moves on 4 bytes and 6 remain
    // for the next call.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {WriteStatus::kOk, 0};
}

int fd_seek_back(int fd, std::uint64_t count) {
  // The read-ahead never exceeds the refill size, so the offset fits.
  if (count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return EINVAL;
  if (::lseek(fd, -static_cast<off_t>(count), SEEK_CUR) < 0) return errno;
  return 0;
}

bool fd_is_tty(int fd) { return ::isatty(fd) == 1; }

void fd_close(int fd) { ::close(fd); }

}  // namespace formal::runtime
