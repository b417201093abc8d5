#include "support/child_run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

ChildRun run_child(const ChildSpec& spec, const std::string& input,
                   std::chrono::milliseconds limit) {
  ChildRun run;
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned.ok()) {
    run.failure = spawned.error();
    return run;
  }
  ChildProcess child = std::move(spawned).value();
  size_t written = 0;
  if (input.empty() && !spec.stdin_is_terminal) child.close_stdin();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  // Until both outputs are at their end and the child has exited.
  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0 || !child.try_reap()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    for (int fd : {child.stdout_fd(), child.stderr_fd()}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    bool feeding = child.stdin_fd() >= 0 && written < input.size();
    if (feeding) fds[n++] = pollfd{child.stdin_fd(), POLLOUT, 0};
    if (child.exit_fd() >= 0) fds[n++] = pollfd{child.exit_fd(), POLLIN, 0};
    if (n == 0) {
      ::usleep(1000);
      continue;
    }
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      run.failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == child.exit_fd()) continue;
      if (fds[i].fd == child.stdin_fd()) {
        ssize_t w = ::write(fds[i].fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) {
          written = input.size();  // the child stopped reading
        }
        if (written == input.size() && !spec.stdin_is_terminal) child.close_stdin();
        continue;
      }
      bool is_out = fds[i].fd == child.stdout_fd();
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (is_out ? run.out : run.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        is_out ? child.close_stdout() : child.close_stderr();
      }
    }
  }
  run.status = child.try_reap() ? *child.exit_status() : child.kill();
  return run;
}

}  // namespace test_support
