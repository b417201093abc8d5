#include "platform/process_liveness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "support/forked_child.h"

namespace platform {
namespace {

TEST(ProcessLivenessTest, OwnProcessAndInit) {
  EXPECT_TRUE(process_exists(current_process_id()));
  EXPECT_EQ(current_process_id(), static_cast<uint32_t>(::getpid()));
  // Process 1 always runs; when it belongs to another user the probe answers
  // EPERM, which still means the process exists.
  EXPECT_TRUE(process_exists(1));
}

TEST(ProcessLivenessTest, ReapedChildIsGone) {
  auto child = test_support::run_forked([] {});
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(process_exists(static_cast<uint32_t>(child->pid)));
}

// These ids would make the probe address a process group or every process and
// succeed; a stored id like that must not keep work looking alive forever.
TEST(ProcessLivenessTest, IdsThatNameNoSingleProcess) {
  for (uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(process_exists(pid)) << pid;
  }
}

}  // namespace
}  // namespace platform
