/*
 * Runs a child program against a deadline, feeding its input and collecting both outputs. start()
 * spawns it; run_until() and finish() then loop over step(), which polls once and moves the bytes
 * that are ready, until ended() holds or time runs out. Output gathers in run_, and written_ keeps
 * the place in the input between calls, so finish() can carry on where run_until() stopped.
 */
#include "support/child_run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

RunningChild RunningChild::start(const ChildSpec& spec, const std::string& input) {
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned.ok()) {
    RunningChild none(std::nullopt, input, spec.stdin_is_terminal);
    none.run_.failure = spawned.error();
    return none;
  }
  RunningChild running(std::move(spawned).value(), input, spec.stdin_is_terminal);
  // step() closes the pipe only after a write, and with no input it never writes. Left open, a
  // child reading to end of file would wait until the limit.
  if (input.empty() && !spec.stdin_is_terminal) running.child_->close_stdin();
  return running;
}

// Both outputs must reach their end before the reap counts, so bytes still in the pipes after the
// child exits are not lost.
bool RunningChild::ended() {
  return !child_ || !run_.failure.empty() ||
         (child_->stdout_fd() < 0 && child_->stderr_fd() < 0 && child_->try_reap());
}

void RunningChild::step(std::chrono::milliseconds left) {
  ChildProcess& child = *child_;
  pollfd fds[4];
  int n = 0;
  for (int fd : {child.stdout_fd(), child.stderr_fd()}) {
    if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
  }
  const bool feeding = child.stdin_fd() >= 0 && written_ < input_.size();
  if (feeding) fds[n++] = pollfd{child.stdin_fd(), POLLOUT, 0};
  if (child.exit_fd() >= 0) fds[n++] = pollfd{child.exit_fd(), POLLIN, 0};
  if (n == 0) {
    ::usleep(1000);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) {
    run_.failure = std::string("poll: ") + std::strerror(errno);
    return;
  }
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0 || fds[i].fd == child.exit_fd()) continue;
    if (fds[i].fd == child.stdin_fd()) {
      ssize_t w = ::write(fds[i].fd, input_.data() + written_, input_.size() - written_);
      if (w > 0) written_ += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // Marking the input as written stops further polling for it and lets the next check close
        // the pipe.
        written_ = input_.size();  // the child stopped reading
      }
      if (written_ == input_.size() && !terminal_) child.close_stdin();
      continue;
    }
    const bool is_out = fds[i].fd == child.stdout_fd();
    ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r > 0) {
      (is_out ? run_.out : run_.err).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      is_out ? child.close_stdout() : child.close_stderr();
    }
  }
}

bool RunningChild::run_until(const std::function<bool(const ChildRun&)>& done,
                             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so output already collected counts even with a limit of 0.
    if (done(run_)) return true;
    const auto left = until(deadline);
    if (left.count() <= 0 || ended()) return false;
    step(left);
  }
}

ChildRun RunningChild::finish(std::chrono::milliseconds limit) {
  if (!child_) return run_;
  const auto deadline = Clock::now() + limit;
  while (!ended()) {
    const auto left = until(deadline);
    if (left.count() <= 0) {
      run_.timed_out = true;
      break;
    }
    step(left);
  }
  // Reaping comes first, so a child that has already exited keeps its own status even after a
  // timeout.
  run_.status = child_->try_reap() ? *child_->exit_status() : child_->kill();
  return run_;
}

ChildRun run_child(const ChildSpec& spec, const std::string& input,
                   std::chrono::milliseconds limit) {
  return RunningChild::start(spec, input).finish(limit);
}

}  // namespace test_support
