/*
 * Starts a child with fork and execv, then feeds its input and drains both outputs from one poll
 * loop, so that a full pipe in one direction does not stall the others. That loop ends when both
 * outputs are closed, at the deadline or on a poll error; the waitpid loop after it reaps the
 * child under the same deadline. A program that cannot be executed shows as exit code 127.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support {

namespace {

// An end that is not open is -1, which close_fd and the poll loop rely on. Both ends are
// close-on-exec, but the copies dup2 makes in the child are not, so the program gets them just as
// its standard streams.
struct Pipe {
  int r = -1;
  int w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessResult run_process(const ProcessRun& run) {
  // A child that stops reading its input must not take the test down with it.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  Pipe out, err, in;
  int pty_master = -1, pty_slave = -1;
  if (!out.open() || !err.open()) {
    result.failure = "pipe: " + std::string(std::strerror(errno));
    return result;
  }
  int child_stdin = -1;
  switch (run.stdin_kind) {
    case StdinKind::kNull:
      child_stdin = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case StdinKind::kPiped:
      if (in.open()) child_stdin = in.r;
      break;
    case StdinKind::kTerminal:
      if (::openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) == 0) {
        ::fcntl(pty_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
        child_stdin = pty_slave;
      }
      break;
  }
  if (child_stdin < 0) {
    result.failure = "standard input: " + std::string(std::strerror(errno));
    return result;
  }

  // Built before the fork, because allocating is not async-signal-safe. argv points into words,
  // which must stay unchanged until execv.
  std::vector<std::string> words{run.path};
  words.insert(words.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.failure = "fork: " + std::string(std::strerror(errno));
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::dup2(child_stdin, 0);
    ::dup2(out.w, 1);
    ::dup2(err.w, 2);
    ::execv(run.path.c_str(), argv.data());
    ::_exit(127);
  }
  // With a terminal, child_stdin is the same descriptor as pty_slave, which close_fd closes next;
  // closing it here as well would close it twice.
  if (run.stdin_kind == StdinKind::kNull || run.stdin_kind == StdinKind::kPiped) {
    ::close(child_stdin);
  }
  close_fd(pty_slave);
  if (run.stdin_kind == StdinKind::kPiped) in.r = -1;
  // While the parent holds a write end, reading the pipe never reports end of file, even after the
  // child exits.
  close_fd(out.w);
  close_fd(err.w);

  size_t written = 0;
  if (run.stdin_kind == StdinKind::kPiped) {
    ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
    if (run.stdin_data.empty()) close_fd(in.w);
  }
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  char buf[65536];
  while (out.r >= 0 || err.r >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Leaves without waiting for end of file, since a process the child started may still hold
      // the pipes open.
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    for (int fd : {out.r, err.r}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    if (in.w >= 0) fds[n++] = pollfd{in.w, POLLOUT, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      result.failure = "poll: " + std::string(std::strerror(errno));
      ::kill(pid, SIGKILL);
      break;
    }
    // After EINTR, ready is -1 and there are no results to look at; the next pass computes the
    // time left anew.
    for (int i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.w) {
        ssize_t w = ::write(in.w, run.stdin_data.data() + written, run.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) close_fd(in.w);  // the child closed its input
        if (written == run.stdin_data.size()) close_fd(in.w);
        continue;
      }
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out.r ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close_fd(fds[i].fd == out.r ? out.r : err.r);
      }
    }
  }
  close_fd(out.r);
  close_fd(err.r);
  close_fd(in.w);
  int status = 0;
  // The child can close both outputs and run on, so the deadline is applied here again.
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline && !result.timed_out) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    ::usleep(1000);
  }
  // Kept open until the child is reaped, since closing the master hangs up the child's terminal.
  close_fd(pty_master);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace support
