/*
 * Checks that the fatal functions write their text to stderr before ending the process, by exit
 * status 1 or by SIGABRT, and that a write to a broken pipe can be made to return an error.
 */
#include "common/fatal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/process.h"

namespace common {
namespace {

TEST(FatalDeathTest, WritesTextAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("a tag map's keys are strictly increasing"), ::testing::ExitedWithCode(1),
              "^a tag map's keys are strictly increasing\n$");
}

TEST(FatalDeathTest, AbortVariantAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_abort("stop here"), ::testing::KilledBySignal(SIGABRT), "stop here");
}

TEST(FatalDeathTest, LongTextIsWrittenWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The marker at the tail shows up only if the long text is not cut short.
  std::string big(200000, 'x');
  big += "END";
  EXPECT_EXIT(fatal(big), ::testing::ExitedWithCode(1), "xEND\n$");
}

TEST(ProcessTest, IgnoredSigpipeTurnsIntoWriteError) {
  // Without this the write below would kill the process with SIGPIPE.
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  char c = 'x';
  ssize_t w = write(fds[1], &c, 1);
  // Saved at once, because close may change errno.
  int saved = errno;
  close(fds[1]);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(saved, EPIPE);
}

}  // namespace
}  // namespace common
