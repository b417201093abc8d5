/*
 * Splits one output descriptor into two duplicates and tracks them in a holder where -1 stands for
 * a descriptor closed, moved or given up. Preparation redirects the original number, duplicates
 * again, then validates the pipe and makes it non-blocking. into_file() later clears that flag,
 * which both duplicates share, so it belongs after the last handshake write.
 */
#include "trevik/cartridge_runtime/frame_stdout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace trevik::cartridge_runtime {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

RuntimeError io_error(const std::string& what) {
  std::error_code code = last_error();
  return RuntimeError::io(code, what + ": " + code.message());
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second close a no-op, so close_handshake() followed by the destructor
  // closes once.
  fd = -1;
}

// The pipe writer's checks: a pipe or FIFO whose access mode allows writing;
// then non-blocking mode.
common::Result<void, RuntimeError> accept_pipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::err(io_error("cannot inspect standard output"));
  if (!S_ISFIFO(st.st_mode)) {
    return common::err(
        RuntimeError::io(std::make_error_code(std::errc::invalid_argument),
                         "standard output must be a pipe or FIFO in host frame mode"));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return common::err(io_error("cannot read the mode of standard output"));
  // The access mode is a field, not a set of independent flags, so it is masked and compared
  // whole.
  int access = flags & O_ACCMODE;
  if (access != O_WRONLY && access != O_RDWR) {
    return common::err(RuntimeError::io(std::make_error_code(std::errc::bad_file_descriptor),
                                        "standard output is not open for writing"));
  }
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return common::err(io_error("cannot set standard output non-blocking"));
  }
  return {};
}

}  // namespace

FrameStdout::FrameStdout(FrameStdout&& other) noexcept
    : handshake_fd_(std::exchange(other.handshake_fd_, -1)),
      frame_fd_(std::exchange(other.frame_fd_, -1)) {}

FrameStdout::~FrameStdout() {
  close_fd(handshake_fd_);
  close_fd(frame_fd_);
}

void FrameStdout::close_handshake() { close_fd(handshake_fd_); }

common::Result<int, RuntimeError> FrameStdout::into_file() {
  // Taking the descriptor out first keeps the destructor from closing what the caller will own; a
  // second call finds -1 and ends in an Io error.
  int fd = std::exchange(frame_fd_, -1);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    // Built before close(), which could overwrite errno.
    RuntimeError e = io_error("cannot read the mode of the frame descriptor");
    ::close(fd);
    return common::err(std::move(e));
  }
  if ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    RuntimeError e = io_error("cannot make the frame descriptor blocking");
    ::close(fd);
    return common::err(std::move(e));
  }
  return fd;
}

common::Result<FrameStdout, RuntimeError> prepare_cbor_stdout(int out_fd, int err_fd) {
  int frame_fd = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0);
  if (frame_fd < 0) return common::err(io_error("cannot duplicate standard output"));
  // Only after the duplicate above exists, because dup2 closes what out_fd referred to.
  if (::dup2(err_fd, out_fd) < 0) {
    RuntimeError e = io_error("cannot point standard output at standard error");
    ::close(frame_fd);
    return common::err(std::move(e));
  }
  // Copied from frame_fd, as out_fd already leads to err_fd.
  int handshake_fd = ::fcntl(frame_fd, F_DUPFD_CLOEXEC, 0);
  if (handshake_fd < 0) {
    RuntimeError e = io_error("cannot duplicate the frame descriptor");
    ::close(frame_fd);
    return common::err(std::move(e));
  }
  // From here on the destructor closes both duplicates if the pipe is refused.
  FrameStdout taken(handshake_fd, frame_fd);
  if (auto accepted = accept_pipe(handshake_fd); !accepted.ok()) {
    return common::err(std::move(accepted).error());
  }
  return taken;
}

}  // namespace trevik::cartridge_runtime
