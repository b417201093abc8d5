// ChildProcess: a program started for a test with its standard input, output and
// error on pipes, killed and reaped when the object goes away.
//
// The child runs in a process group of its own, so kill() also reaches anything
// it started. Its exit is watched through a pidfd, so waiting for it is a poll
// with a deadline like every other wait here. The parent's pipe ends are
// non-blocking and close-on-exec; the parent ignores SIGPIPE from the first
// spawn on (a child that has gone away turns writes into EPIPE), while the child
// starts with SIGPIPE at its default.
//
// Not thread-safe: one test thread owns a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/result.h"

namespace test_support {

struct ChildSpec {
  std::string path;               // the program; also its argv[0]
  std::vector<std::string> args;  // argv[1..]
  // "NAME=value" entries laid over the test's own environment (an entry for a
  // name already there replaces it).
  std::vector<std::string> env;
  // The child's standard input is the slave side of a fresh pseudo-terminal
  // instead of a pipe, so that it tests as a terminal; stdin_fd() is then the
  // master side.
  bool stdin_is_terminal = false;
  // The child's working directory; empty keeps the test's.
  std::string cwd = {};
};

struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, or 0

  bool exited_with(int c) const { return signal == 0 && code == c; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& s);

class ChildProcess {
 public:
  // Starts the child; the error names what failed (spawn, pipe, pidfd).
  static common::Result<ChildProcess, std::string> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child's process group if the child is still running, reaps it and
  // closes every pipe end.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends: -1 once closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Readable once the child has exited (until it is reaped).
  int exit_fd() const { return pidfd_; }

  // Closes the write end of the child's standard input: the child reads its end.
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Reaps the child if it has exited; its status from then on.
  std::optional<ExitStatus> try_reap();
  // SIGKILL to the child's process group, then reaps it. Does nothing after a reap.
  ExitStatus kill();

  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace test_support
