/*
 * Checks that a pipe's capacity can be raised through either descriptor, is never lowered, and
 * stays put when a request is refused. Each test gets a fresh pipe from the fixture.
 */
#include "platform/pipe_capacity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace platform {
namespace {

class PipeCapacityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int size() const { return ::fcntl(fds_[0], F_GETPIPE_SZ); }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeCapacityTest, WidensAPipeFromEitherEndAndNeverNarrowsIt) {
  const int before = size();
  EXPECT_TRUE(widen_pipe(fds_[1], static_cast<size_t>(before) / 2));
  EXPECT_EQ(size(), before) << "a smaller size leaves the pipe as it is";
  // An unprivileged user is held to a system limit, so a refusal here skips the test.
  if (!widen_pipe(fds_[1], 256 * 1024)) GTEST_SKIP() << "this user may not widen pipes here";
  EXPECT_GE(size(), 256 * 1024);
  // Both ends share one buffer, so the read end sees the earlier widening.
  EXPECT_TRUE(widen_pipe(fds_[0], 128 * 1024));
  EXPECT_GE(size(), 256 * 1024);
}

TEST_F(PipeCapacityTest, RefusesWhatIsNoPipeOrAnAbsurdSize) {
  int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(widen_pipe(file, 1 << 20));
  ::close(file);
  EXPECT_FALSE(widen_pipe(-1, 1 << 20));
  const int before = size();
  // 2^40 does not fit in a 32-bit int; cut down to one, it would become 0.
  EXPECT_FALSE(widen_pipe(fds_[1], size_t{1} << 40));
  EXPECT_EQ(size(), before);
}

}  // namespace
}  // namespace platform
