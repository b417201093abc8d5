#include "support/gone_process.h"

#include "common/fatal.h"
#include "support/forked_child.h"

namespace test_support {

uint32_t gone_pid() {
  static const uint32_t pid = [] {
    // The child only leaves: that is safe whatever other threads run.
    const std::optional<ForkedExit> child = run_forked([] {});
    if (!child || child->pid <= 0) common::fatal("gone_pid: no child process could be started");
    return static_cast<uint32_t>(child->pid);
  }();
  return pid;
}

}  // namespace test_support
