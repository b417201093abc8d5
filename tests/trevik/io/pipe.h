// A real pipe for frame I/O tests, with both ends closed on destruction, and
// helpers to put raw bytes into it and to see what is left in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace trevik::testing {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }

  void close_read() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }
  // The reader then sees the end of input after what was written.
  void close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  // Writes raw bytes (they must fit the pipe's buffer).
  void put(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::write(write_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Bytes written and not yet read.
  int pending() const {
    int n = -1;
    ::ioctl(read_fd_, FIONREAD, &n);
    return n;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

inline std::vector<uint8_t> be32(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

}  // namespace trevik::testing
