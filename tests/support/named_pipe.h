// Named pipes (FIFOs) and sockets for tests that prove nothing waits on one:
// the open of a pipe waits until some process opens its other end (a writer
// for a reader, a reader for a writer), and a socket cannot be opened at all.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "support/eventually.h"

namespace test_support {

// Makes a named pipe at `path`; false when it cannot.
inline bool make_named_pipe(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0666) == 0;
}

// Binds a Unix socket at `path`: its descriptor, the caller's to close, or -1
// when it cannot (a path too long for a socket's address among other causes).
inline int bind_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) return -1;
  std::strcpy(address.sun_path, path.c_str());
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

// Runs `call` on a thread of its own and returns what it returns. A call that
// has not returned within `limit` fails the test, and is then released until
// it returns: a reader waiting on the pipe at `pipe` finds a writer that
// closes at once (it reads an empty file), and a writer finds a reader that
// takes whatever it writes.
template <typename Call>
auto without_waiting_on(const std::filesystem::path& pipe, Call call,
                        std::chrono::milliseconds limit = kEventuallyLimit) -> decltype(call()) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on the named pipe " << pipe;
    int reader = -1;
    char taken[4096];
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
      if (reader < 0) reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      while (reader >= 0 && ::read(reader, taken, sizeof taken) > 0) {
      }
    }
    if (reader >= 0) ::close(reader);
  }
  return done.get();
}

}  // namespace test_support
