/*
 * Runs /bin/sh one-liners through run_child and compares the captured output, the exit status or
 * signal, and the failure and deadline flags with what each line must produce.
 */
#include "support/child_run.h"

#include <gtest/gtest.h>

#include <string>

namespace test_support {
namespace {

// A shell line run as a child.
ChildSpec shell(std::string line, bool terminal = false) {
  return ChildSpec{"/bin/sh", {"-c", std::move(line)}, {}, terminal};
}

TEST(ChildRun, CapturesBothOutputsTheStatusAndFeedsInput) {
  // 300,000 bytes are more than a pipe usually holds, so cat stalls on its output unless run_child
  // reads while it is still feeding the input.
  ChildRun r = run_child(shell("cat; echo oops >&2; exit 3"), std::string(300'000, 'x'));
  EXPECT_EQ(r.failure, "");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, std::string(300'000, 'x'));
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_TRUE(r.status.exited_with(3)) << r.status;
}

TEST(ChildRun, StandardInputIsATerminalOnlyWhenAskedFor) {
  EXPECT_TRUE(run_child(shell("test -t 0", /*terminal=*/true)).status.exited_with(0));
  EXPECT_TRUE(run_child(shell("test -t 0")).status.exited_with(1));
  EXPECT_TRUE(run_child(shell("test -t 0"), "piped").status.exited_with(1));
}

TEST(ChildRun, TheChildRunsInTheWorkingDirectoryAskedFor) {
  ChildSpec in_root = shell("pwd");
  in_root.cwd = "/";
  EXPECT_EQ(run_child(in_root).out, "/\n");
  ChildSpec nowhere = shell("pwd");
  nowhere.cwd = "/nonexistent-folder";
  EXPECT_NE(run_child(nowhere).failure, "");
}

TEST(ChildRun, AChildPastItsDeadlineIsKilled) {
  // exec puts sleep in the shell's own process, so the kill reaches the sleeper itself and leaves
  // no grandchild holding the output pipes open.
  ChildRun r = run_child(shell("exec sleep 30"), {}, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
}

}  // namespace
}  // namespace test_support
