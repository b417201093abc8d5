// run_forked: runs a function in a forked copy of the test process and waits,
// with a deadline, for that copy to end. For tests that need a process to die
// at a chosen point (a crash in the middle of a write) or a process id that is
// known to be gone.
//
// The child runs only `body` and then leaves with _exit(0), so no test
// framework code or destructor runs twice. Call it from a test's own thread
// while no other threads run: only the calling thread exists in the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace test_support {

struct ForkedExit {
  pid_t pid = -1;
  int code = -1;   // the exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, or 0
};

// Nothing when fork fails or the child has not ended by the deadline (it is
// then killed and reaped).
std::optional<ForkedExit> run_forked(const std::function<void()>& body,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace test_support
