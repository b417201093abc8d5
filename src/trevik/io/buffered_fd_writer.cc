/*
 * Collects small writes in memory and passes them to a file descriptor in larger ones. Bytes that
 * fit wait until a later write needs the room or flush() runs. Order is kept because held bytes go
 * out before newer ones.
 */
#include "trevik/io/buffered_fd_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trevik {

namespace {

// One write() may take only part of the data, so the loop advances by what was taken. With n 0 it
// makes no call and succeeds.
common::Result<void, std::error_code> write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor in non-blocking mode (shared with whoever else holds the
        // open file): wait until the reader has made room, as a blocking write would.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return common::err(std::error_code(errno, std::generic_category()));
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

}  // namespace

BufferedFdWriter::BufferedFdWriter(int fd, size_t capacity) : fd_(fd), buf_(capacity) {}

common::Result<void, std::error_code> BufferedFdWriter::write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // With a capacity of 10 and 6 bytes held, 4 more fit and stay buffered; 5 more flush the 6 and
  // are then buffered; 10 more flush the 6 and go straight out.
  if (len_ + bytes.size() <= buf_.size()) {
    std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
  }
  if (auto flushed = flush(); !flushed.ok()) return flushed;
  if (bytes.size() >= buf_.size()) return write_all(fd_, bytes.data(), bytes.size());
  std::memcpy(buf_.data(), bytes.data(), bytes.size());
  len_ = bytes.size();
  return {};
}

common::Result<void, std::error_code> BufferedFdWriter::flush() {
  size_t n = len_;
  len_ = 0;
  return write_all(fd_, buf_.data(), n);
}

}  // namespace trevik
