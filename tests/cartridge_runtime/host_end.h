// HostEnd: the host's side of a real pipe for tests of the frame output path.
// The cartridge side gets the write end; a reader thread reads the read end
// and decodes every length-prefixed frame until the write end is closed or a
// deadline passes (a test failure), so every wait is bounded and the writer
// never blocks on a full pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "trevik/frame.h"
#include "trevik/frame_codec.h"

namespace trevik::cartridge_runtime::testing {

class HostEnd {
 public:
  HostEnd() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  ~HostEnd() {
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  // The write end, now owned by the caller.
  int take_write_fd() {
    int fd = write_fd_;
    write_fd_ = -1;
    return fd;
  }

  // What the pipe holds, in bytes.
  int pipe_size() const { return ::fcntl(read_fd_, F_GETPIPE_SZ); }

  // The host stops reading: writes to the pipe fail from now on.
  void close_read() {
    ::close(read_fd_);
    read_fd_ = -1;
  }

  void start_reading(std::chrono::seconds limit = std::chrono::seconds(30)) {
    reader_ = std::thread([this, limit] { read_loop(std::chrono::steady_clock::now() + limit); });
  }

  // Waits for the reader (it ends at the end of input or at its deadline) and
  // returns what it decoded.
  std::vector<Frame> frames() {
    if (reader_.joinable()) reader_.join();
    return std::move(frames_);
  }

 private:
  void read_loop(std::chrono::steady_clock::time_point deadline) {
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "the writer did not close the pipe in time";
        return;
      }
      pollfd p{read_fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (ready <= 0) continue;
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ADD_FAILURE() << "read failed";
        return;
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    size_t pos = 0;
    while (bytes.size() - pos >= 4) {
      size_t len = (size_t{bytes[pos]} << 24) | (size_t{bytes[pos + 1]} << 16) |
                   (size_t{bytes[pos + 2]} << 8) | size_t{bytes[pos + 3]};
      if (bytes.size() - pos - 4 < len) break;
      auto frame = decode_frame(std::span<const uint8_t>(bytes.data() + pos + 4, len));
      if (!frame.ok()) {
        ADD_FAILURE() << "undecodable frame: " << frame.error();
        return;
      }
      frames_.push_back(std::move(frame).value());
      pos += 4 + len;
    }
    EXPECT_EQ(pos, bytes.size()) << "the stream ends inside a frame";
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread reader_;
  std::vector<Frame> frames_;  // the reader's until it is joined
};

}  // namespace trevik::cartridge_runtime::testing
