// Descriptor helpers for the IO handle tests: pipes and socket pairs that
// close what they still own, and readers that drain a descriptor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace formal::runtime::testing {

// Two descriptors, closed on destruction unless released.
class FdPair {
 public:
  FdPair(const FdPair&) = delete;
  FdPair& operator=(const FdPair&) = delete;
  ~FdPair() {
    close_first();
    close_second();
  }
  int first() const { return fds_[0]; }
  int second() const { return fds_[1]; }
  // Hands a descriptor to someone that will close it.
  int release_first() { return std::exchange(fds_[0], -1); }
  int release_second() { return std::exchange(fds_[1], -1); }
  void close_first() {
    if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
  }
  void close_second() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 protected:
  FdPair() = default;
  int fds_[2] = {-1, -1};
};

// first = read end, second = write end.
class Pipe : public FdPair {
 public:
  Pipe() { ok_ = ::pipe2(fds_, O_CLOEXEC) == 0; }
  bool ok() const { return ok_; }
  int read_end() const { return first(); }
  int write_end() const { return second(); }

 private:
  bool ok_ = false;
};

// Two connected stream sockets, both readable and writable.
class SocketPair : public FdPair {
 public:
  SocketPair() { ok_ = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0; }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Every byte that can be read from fd right now, without waiting.
inline std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Bytes until end of input.
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes 0, 1, 2, ... 250, 0, 1, ...: a pattern that shows lost or reordered bytes.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace formal::runtime::testing
