#include "trevik/io/buffered_fd_reader.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace trevik {

namespace {

// One readv(2) into `iov`, retried on interruption: bytes read, 0 at end of
// input.
common::Result<size_t, std::error_code> read_some(int fd, iovec* iov, int count) {
  for (;;) {
    ssize_t got = ::readv(fd, iov, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor in non-blocking mode (the mode belongs to the open file,
      // which others may share): wait for data, as a blocking read would.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return common::err(std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

BufferedFdReader::BufferedFdReader(int fd, size_t capacity) : fd_(fd), buf_(capacity) {}

common::Result<size_t, std::error_code> BufferedFdReader::read_full(std::span<uint8_t> dst) {
  size_t filled = 0;
  while (filled < dst.size()) {
    if (pos_ < end_) {
      size_t n = std::min(end_ - pos_, dst.size() - filled);
      std::memcpy(dst.data() + filled, buf_.data() + pos_, n);
      pos_ += n;
      filled += n;
      continue;
    }
    size_t wanted = dst.size() - filled;
    if (wanted < buf_.size()) {
      iovec into{buf_.data(), buf_.size()};
      auto got = read_some(fd_, &into, 1);
      if (!got.ok()) return common::err(got.error());
      if (*got == 0) break;
      pos_ = 0;
      end_ = *got;
      continue;
    }
    // A large remainder goes straight into the destination, and the same call
    // fills the buffer with what follows it (the next frame's length prefix and
    // first bytes), which saves a system call per frame.
    iovec into[2] = {{dst.data() + filled, wanted}, {buf_.data(), buf_.size()}};
    auto got = read_some(fd_, into, 2);
    if (!got.ok()) return common::err(got.error());
    if (*got == 0) break;
    if (*got <= wanted) {
      filled += *got;
    } else {
      filled += wanted;
      pos_ = 0;
      end_ = *got - wanted;
    }
  }
  return filled;
}

}  // namespace trevik
