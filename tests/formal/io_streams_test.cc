#include "formal/runtime/io_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "formal/runtime/io_handle.h"
#include "io_test_exports.h"
#include "io_test_fds.h"

namespace formal::runtime {
namespace {

using testing::Pipe;
using testing::read_available;

// ---- Checks that need a process of their own ----
//
// The standard handles are built once per process and look at descriptor 1
// when they are, so these tests run in a child (the death-test machinery
// re-executes the binary): the child points descriptors 1 or 2 where the test
// needs them, checks, and exits 0, or reports the first failed check on
// standard error and exits 1.

void child_check(bool ok, const char* what) {
  if (ok) return;
  std::string line = std::string("check failed: ") + what + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(1);
}

// Opens a pseudo-terminal in raw mode (no newline translation): the
// controller's descriptor, and the terminal's own in *terminal.
int open_raw_pty(int* terminal) {
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  child_check(controller >= 0, "posix_openpt");
  child_check(::grantpt(controller) == 0 && ::unlockpt(controller) == 0, "unlock pty");
  *terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
  child_check(*terminal >= 0, "open terminal");
  termios t{};
  child_check(::tcgetattr(*terminal, &t) == 0, "tcgetattr");
  ::cfmakeraw(&t);
  child_check(::tcsetattr(*terminal, TCSANOW, &t) == 0, "tcsetattr");
  return controller;
}

std::string read_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return "";
  return read_available(fd);
}

bool has_setup(const Handle& h_const, int fd, bool readable, bool writable, BufferMode mode,
               StreamKind kind) {
  Handle& h = const_cast<Handle&>(h_const);
  HandleLock lock = h.lock();
  return lock->fd() == fd && lock->readable() == readable && lock->writable() == writable &&
         lock->buffering_mode() == mode && lock->stream_kind() == kind && lock->keep_open();
}

// Standard input is read on a refill; standard output holds "abc" pending.
// Returns what standard output's descriptor received during the refill.
std::string refill_stdin_with_pending_stdout(int stdout_reader) {
  const StdHandles& std = std_handles();
  child_check(static_cast<bool>(std[1]->lock()->write("abc")), "buffered write");
  child_check(read_available(stdout_reader).empty(), "nothing written before the refill");
  Pipe input;
  child_check(input.ok() && testing::write_fully(input.write_end(), "x"), "input pipe");
  auto in =
      Handle::create(true, input.read_end(), true, false, BufferMode::kFull, StreamKind::kStdin);
  std::uint8_t byte = 0;
  child_check(in->lock()->read(&byte, 1).count == 1, "read one byte");
  return read_within(stdout_reader, 0);
}

TEST(StdHandlesDeathTest, TerminalOutputIsLineBufferedAndARefillWritesItOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int terminal = -1;
        int controller = open_raw_pty(&terminal);
        child_check(::dup2(terminal, 1) == 1, "dup2");
        const StdHandles& std = std_handles();
        child_check(has_setup(*std[0], 0, true, false, BufferMode::kFull, StreamKind::kStdin),
                    "standard input");
        child_check(has_setup(*std[1], 1, false, true, BufferMode::kLine, StreamKind::kStdout),
                    "standard output on a terminal");
        child_check(has_setup(*std[2], 2, false, true, BufferMode::kNone, StreamKind::kStderr),
                    "standard error");
        child_check(refill_stdin_with_pending_stdout(controller) == "abc",
                    "the refill wrote out standard output");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StdHandlesDeathTest, PipedOutputIsFullyBufferedAndARefillLeavesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe out;
        child_check(out.ok() && ::dup2(out.write_end(), 1) == 1, "dup2");
        const StdHandles& std = std_handles();
        child_check(has_setup(*std[1], 1, false, true, BufferMode::kFull, StreamKind::kStdout),
                    "standard output on a pipe");
        child_check(refill_stdin_with_pending_stdout(out.read_end()).empty(),
                    "the refill left standard output alone");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// io_eprintln goes through the registered export to the thread's current
// standard-error stream, unbuffered; invalid UTF-8 arrives as U+FFFD.
TEST(StdStreamsDeathTest, EprintlnWritesALineToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int saved = ::dup(2);
        Pipe err;
        child_check(err.ok() && ::dup2(err.write_end(), 2) == 2, "dup2");
        testing::register_test_exports();
        io_eprintln("PANIC at somewhere");
        io_eprintln("bad \xff byte");
        std::string got = read_available(err.read_end());
        ::dup2(saved, 2);
        child_check(got == "PANIC at somewhere\nbad \xEF\xBF\xBD byte\n", "the lines arrived");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StdStreamsDeathTest, EprintlnIgnoresAFailedWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int saved = ::dup(2);
        Pipe err;
        child_check(err.ok() && ::dup2(err.write_end(), 2) == 2, "dup2");
        err.close_first();
        testing::register_test_exports();
        io_eprintln("nobody reads this");
        ::dup2(saved, 2);
        Obj stream = get_stream(2);
        std::optional<int> last = testing::stream_handle(stream).lock()->last_error();
        tarn_dec_ref(stream);
        child_check(last == EPIPE, "the failure was recorded");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Current streams ----
//
// The default streams are persistent and live until the process ends, so
// these run in a child too: the parent's later tests count live objects.

TEST(CurrentStreamsDeathTest, ThreadsFillTheirOwnSlotsWithTheSamePersistentStream) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::register_test_exports();
        const auto& defaults = default_streams();
        std::int64_t live = live_object_count();
        Obj mine[3];
        Obj theirs[3];
        for (std::size_t i = 0; i < 3; ++i) mine[i] = get_stream(i);
        std::thread t([&] {
          for (std::size_t i = 0; i < 3; ++i) theirs[i] = get_stream(i);
        });
        t.join();
        for (std::size_t i = 0; i < 3; ++i) {
          child_check(mine[i] == defaults[i] && theirs[i] == defaults[i], "the default stream");
          child_check(ref_count(mine[i]) == 0, "persistent");
          child_check(&testing::stream_handle(mine[i]) == std_handles()[i].get(),
                      "over its standard handle");
          tarn_dec_ref(mine[i]);
          tarn_dec_ref(theirs[i]);
        }
        child_check(live_object_count() == live, "nothing else was allocated or freed");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

Obj stream_of_handle_that_asks_for_a_stream(Obj handle) {
  tarn_dec_ref(handle);
  return get_stream(2);
}

Obj stream_of_handle_that_asks_for_the_defaults(Obj handle) {
  tarn_dec_ref(handle);
  return default_streams()[0];
}

TEST(CurrentStreamsDeathTest, IndexAboveTwoAndReentryAreFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(get_stream(3), ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: get_stream: there is no standard stream 3\n$");
  EXPECT_EXIT(
      {
        exports::register_export("tarn_stream_of_handle", &stream_of_handle_that_asks_for_a_stream);
        get_stream(1);
      },
      ::testing::ExitedWithCode(1),
      "^INTERNAL PANIC: get_stream was re-entered on the same thread\n$");
  // Waiting for a build that this very thread runs would hang for good.
  EXPECT_EXIT(
      {
        exports::register_export("tarn_stream_of_handle",
                                 &stream_of_handle_that_asks_for_the_defaults);
        default_streams();
      },
      ::testing::ExitedWithCode(1),
      "^INTERNAL PANIC: the default streams were requested while they are being built\n$");
}

}  // namespace
}  // namespace formal::runtime
