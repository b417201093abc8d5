// Named pipes (FIFOs) for tests that prove a reader never waits on one: the
// open of a pipe for reading waits until some process opens it for writing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "support/eventually.h"

namespace test_support {

// Makes a named pipe at `path`; false when it cannot.
inline bool make_named_pipe(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0666) == 0;
}

// Runs `call` on a thread of its own and returns what it returns. A call that
// has not returned within `limit` fails the test, and is then released: the
// pipe at `pipe` is opened for writing and closed again until the call
// returns, so that a reader waiting on it reads an empty file.
template <typename Call>
auto without_waiting_on(const std::filesystem::path& pipe, Call call,
                        std::chrono::milliseconds limit = kEventuallyLimit) -> decltype(call()) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on the named pipe " << pipe;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

}  // namespace test_support
