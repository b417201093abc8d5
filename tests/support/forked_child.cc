/*
 * Runs a function in a forked child and polls until the child ends or the deadline passes.
 */
#include "support/forked_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace test_support {

std::optional<ForkedExit> run_forked(const std::function<void()>& body,
                                     std::chrono::milliseconds deadline) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline.
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ForkedExit out;
      out.pid = pid;
      if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
      return out;
    }
    // The child is killed and then reaped with a blocking wait, so no zombie stays behind.
    if (got < 0 || std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace test_support
