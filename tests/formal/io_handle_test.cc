/*
 * Checks a buffered I/O handle against real descriptors: what reaches the other end of a pipe or
 * socket pair, and when. Each test builds a handle over a descriptor, takes its lock, reads or
 * writes through the lock, and then looks at the peer, the file offset or the recorded last error.
 * The order of these steps is the point, since pending bytes, read-ahead and errors stay in the
 * handle from one call to the next. Later tests interrupt blocked calls with signals and check
 * when releasing a wrapping object flushes and closes the descriptor.
 */
#include "formal/runtime/io_handle.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "io_test_fds.h"
#include "runtime_fixture.h"

namespace formal::runtime {
namespace {

using testing::Pipe;
using testing::read_available;
using testing::read_to_end;
using testing::SocketPair;
using testing::write_fully;

// The first argument of create, true here, makes the handle leave the descriptor open when it goes
// away, so the pipe that supplied it still owns it. The next two arguments select reading and
// writing.
std::shared_ptr<Handle> reader(int fd) {
  return Handle::create(true, fd, true, false, BufferMode::kFull, StreamKind::kStdin);
}
std::shared_ptr<Handle> writer(int fd, BufferMode mode) {
  return Handle::create(true, fd, false, true, mode, StreamKind::kStdin);
}

// ---- Buffering modes ----

struct Step {
  std::string write;
  std::string appears;  // what the descriptor has received right after the write
};

// The steps run in order on one handle, so bytes held back by one step can appear in a later one.
// In the line case "abc" shows nothing, and the following "\n" brings out "abc\n".
struct ModeCase {
  const char* name;
  BufferMode mode;
  std::vector<Step> steps;
  std::string on_flush;  // what an explicit flush then writes out
};

// Makes the test framework print a case by its name; some cases carry payloads of thousands of
// bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class BufferingTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BufferingTest, WritesReachThePipeWhenTheModeSays) {
  const ModeCase& c = GetParam();
  Pipe p;
  ASSERT_TRUE(p.ok());
  auto h = writer(p.write_end(), c.mode);
  // Declared after the handle, so the lock is released before the handle is destroyed at the end
  // of the test.
  HandleLock lock = h->lock();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_TRUE(lock->write(c.steps[i].write));
    EXPECT_EQ(read_available(p.read_end()), c.steps[i].appears);
  }
  ASSERT_TRUE(lock->flush_writes());
  EXPECT_EQ(read_available(p.read_end()), c.on_flush);
  EXPECT_EQ(lock->last_error(), std::nullopt);
}

// One byte short of the 8192 at which pending bytes are written out: 8191 bytes stay in the
// buffer, and one more "a" pushes out all 8192, even in line mode without a newline.
const std::string k8191(8191, 'a');
// Fills the buffer exactly after the two earlier steps of its case: "abc" and "\n" leave 4 bytes
// pending, and 4 + 8188 = 8192 triggers the write.
const std::string k8188(8188, 'z');

// In line mode a newline anywhere in the data writes out everything, including what follows it:
// "de\nf" arrives whole, with no "f" left pending. An empty write succeeds in the modes that try
// it and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Modes, BufferingTest,
    ::testing::Values(
        ModeCase{"none", BufferMode::kNone, {{"abc", "abc"}, {"\n", "\n"}, {"", ""}}, ""},
        ModeCase{"line",
                 BufferMode::kLine,
                 {{"abc", ""}, {"\n", "abc\n"}, {"de\nf", "de\nf"}, {"g", ""}, {"", ""}},
                 "g"},
        ModeCase{"line_threshold", BufferMode::kLine, {{k8191, ""}, {"a", k8191 + "a"}}, ""},
        ModeCase{"full",
                 BufferMode::kFull,
                 {{"abc", ""}, {"\n", ""}, {k8188, "abc\n" + k8188}, {"tail", ""}},
                 "tail"},
        ModeCase{"full_large_write",
                 BufferMode::kFull,
                 {{std::string(10000, 'q'), std::string(10000, 'q')}},
                 ""}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// ---- Reading ----

TEST(IoHandleTest, ReadsCrossRefillsAndStopAtEndOfInput) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  std::string data = testing::pattern(20000);
  ASSERT_TRUE(write_fully(p.write_end(), data));
  // Without closing the write end, the second read would block waiting for its last five bytes
  // instead of meeting end of input.
  p.close_second();
  auto h = reader(p.read_end());
  HandleLock lock = h->lock();
  std::string got(20005, '\0');
  auto* dest = reinterpret_cast<std::uint8_t*>(got.data());
  ReadOutcome first = lock->read(dest, 10000);
  // Asks for 10005 bytes when 10000 remain, so end of input shortens the count and is not reported
  // as an error.
  ReadOutcome second = lock->read(dest + 10000, 10005);
  EXPECT_EQ(first.count, 10000u);
  EXPECT_EQ(second.count, 10000u);
  EXPECT_FALSE(first.error || second.error);
  EXPECT_EQ(got.substr(0, 20000), data);
  ReadOutcome at_end = lock->read(dest, 5);
  EXPECT_EQ(at_end.count, 0u);
  EXPECT_FALSE(at_end.error);
}

TEST(IoHandleTest, ZeroByteReadTouchesNothing) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(write_fully(p.write_end(), "hello"));
  auto h = reader(p.read_end());
  auto not_readable = writer(p.write_end(), BufferMode::kFull);
  std::uint8_t byte = 0;
  ReadOutcome r = h->lock()->read(&byte, 0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.error);
  // A zero-length read succeeds even on a handle that cannot read: the length is dealt with before
  // the direction can produce EBADF.
  r = not_readable->lock()->read(&byte, 0);
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(not_readable->lock()->last_error(), std::nullopt);
  EXPECT_EQ(read_available(p.read_end()), "hello");
}

TEST(IoHandleTest, WrongDirectionFailsWithBadDescriptorAndTheHandleStaysUsable) {
  SocketPair s;
  ASSERT_TRUE(s.ok());
  auto read_only =
      Handle::create(true, s.first(), true, false, BufferMode::kFull, StreamKind::kStdin);
  // Both handles share one socket end and leave it open, so the final check on the peer sees
  // output from either. It finds just "still", which shows that the rejected "x" was not sent.
  auto write_only =
      Handle::create(true, s.first(), false, true, BufferMode::kNone, StreamKind::kStdin);
  std::uint8_t buf[4];
  {
    HandleLock lock = read_only->lock();
    auto w = lock->write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), IoError::from_errno(EBADF));
    EXPECT_EQ(lock->last_error(), EBADF);
    ASSERT_TRUE(write_fully(s.second(), "ok"));
    ReadOutcome r = lock->read(buf, 2);
    EXPECT_EQ(r.count, 2u);
    EXPECT_FALSE(r.error);
  }
  {
    HandleLock lock = write_only->lock();
    ReadOutcome r = lock->read(buf, 1);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.error, IoError::from_errno(EBADF));
    EXPECT_EQ(lock->last_error(), EBADF);
    EXPECT_TRUE(lock->write("still"));
  }
  EXPECT_EQ(read_available(s.second()), "still");
}

TEST(IoHandleTest, FailedRefillIsRecordedAndLeavesTheBufferEmpty) {
  // Reading a directory fails with EISDIR, which gives a refill error on demand. The handle is
  // created with false and so closes this descriptor itself.
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto h = Handle::create(false, dir, true, false, BufferMode::kFull, StreamKind::kStdin);
  HandleLock lock = h->lock();
  std::uint8_t buf[4];
  // The second attempt shows that a failed refill leaves no stale bytes behind that a later read
  // could return as data.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ReadOutcome r = lock->read(buf, 4);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.error, IoError::from_errno(EISDIR));
  }
  EXPECT_EQ(lock->last_error(), EISDIR);
  auto line = lock->get_line();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), IoError::from_errno(EISDIR));
  lock->clear_last_error();
  EXPECT_EQ(lock->last_error(), std::nullopt);
}

TEST(IoHandleTest, GetLineSplitsAtNewlinesAcrossRefills) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  // Longer than the 8192-byte buffer, so the line has to be pieced together from more than one
  // refill.
  std::string long_line(9000, 'x');
  ASSERT_TRUE(write_fully(p.write_end(), "one\n\n" + long_line + "\nlast"));
  p.close_second();
  auto h = reader(p.read_end());
  HandleLock lock = h->lock();
  // Lines keep their newline, so an empty line is "\n" while an empty string means end of input.
  // The unterminated "last" is still returned as a line.
  for (const std::string& expected : {std::string("one\n"), std::string("\n"), long_line + "\n",
                                      std::string("last"), std::string()}) {
    auto line = lock->get_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, expected);
  }
}

// A refill first writes out the handle's own pending writes.
TEST(IoHandleTest, RefillWritesOutPendingWritesFirst) {
  SocketPair s;
  ASSERT_TRUE(s.ok());
  auto h = Handle::create(true, s.first(), true, true, BufferMode::kFull, StreamKind::kStdin);
  ASSERT_TRUE(write_fully(s.second(), "hi"));
  HandleLock lock = h->lock();
  ASSERT_TRUE(lock->write("question"));
  EXPECT_EQ(read_available(s.second()), "");
  std::uint8_t buf[2];
  EXPECT_EQ(lock->read(buf, 2).count, 2u);
  EXPECT_EQ(read_available(s.second()), "question");
}

// ---- Giving back the read-ahead ----

class ScratchFile {
 public:
  ScratchFile() {
    std::string path = ::testing::TempDir() + "io_handle_test_XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    // Removing the name at once leaves the file reachable through the descriptor alone, so it
    // disappears on close even if a test fails midway.
    if (fd_ >= 0) ::unlink(path.c_str());
  }
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Uses pread so that looking at the file does not move the offset the handle depends on. At most
  // 100 bytes are returned, and a failed read gives an empty string.
  std::string contents() const {
    std::string s(100, '\0');
    ssize_t n = ::pread(fd_, s.data(), s.size(), 0);
    s.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return s;
  }

 private:
  int fd_ = -1;
};

TEST(IoHandleTest, WriteAfterPartialReadLandsWhereTheReaderStopped) {
  ScratchFile f;
  ASSERT_GE(f.fd(), 0);
  ASSERT_TRUE(write_fully(f.fd(), "0123456789"));
  ASSERT_EQ(::lseek(f.fd(), 0, SEEK_SET), 0);
  auto h = Handle::create(true, f.fd(), true, true, BufferMode::kFull, StreamKind::kStdin);
  HandleLock lock = h->lock();
  std::uint8_t buf[3];
  ASSERT_EQ(lock->read(buf, 3).count, 3u);
  // The refill read all ten bytes; the write must move back over seven.
  EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), 10);
  // The seek happens during the write call, not at the flush: 10 bytes read less 7 unread puts the
  // offset at 3, while "AB" itself is still pending.
  ASSERT_TRUE(lock->write("AB"));
  EXPECT_EQ(::lseek(f.fd(), 0, SEEK_CUR), 3);
  ASSERT_TRUE(lock->flush_writes());
  EXPECT_EQ(f.contents(), "012AB56789");
  // Reading continues after the written bytes.
  ASSERT_EQ(lock->read(buf, 3).count, 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "567");
}

TEST(IoHandleTest, FailedSeekBackIsReturnedButNotRecorded) {
  SocketPair s;
  ASSERT_TRUE(s.ok());
  auto h = Handle::create(true, s.first(), true, true, BufferMode::kNone, StreamKind::kStdin);
  ASSERT_TRUE(write_fully(s.second(), "hello"));
  HandleLock lock = h->lock();
  std::uint8_t buf[2];
  // The refill takes all five bytes, leaving "llo" as read-ahead. The next write must seek back
  // over it, which a socket refuses with ESPIPE.
  ASSERT_EQ(lock->read(buf, 2).count, 2u);
  auto w = lock->write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), IoError::from_errno(ESPIPE));
  EXPECT_EQ(lock->last_error(), std::nullopt);
  EXPECT_EQ(read_available(s.second()), "");
  // With nothing read ahead, writing works again.
  EXPECT_TRUE(lock->write("y"));
  EXPECT_EQ(read_available(s.second()), "y");
}

// ---- Write failures ----

class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ign {};
    // With the default action, writing to a pipe that has no reader would kill the test process;
    // ignoring the signal turns that into an EPIPE error.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

TEST(IoHandleTest, FailedWriteOutLosesThePendingBytes) {
  // Declared first and so destroyed last: the signal stays ignored while the handle and the pipe
  // are torn down.
  IgnoreSigpipe ignore;
  Pipe p;
  ASSERT_TRUE(p.ok());
  auto h = writer(p.write_end(), BufferMode::kFull);
  HandleLock lock = h->lock();
  ASSERT_TRUE(lock->write("pending"));
  p.close_first();
  auto flushed = lock->flush_writes();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error(), IoError::from_errno(EPIPE));
  EXPECT_EQ(lock->last_error(), EPIPE);
  // Nothing is left to write: the failed bytes are gone.
  EXPECT_TRUE(lock->flush_writes());
}

// ---- Signals ----

std::atomic<int> g_signals{0};
// Runs in signal context, so it does no more than bump an atomic counter. The tests read the
// counter to confirm that a signal was really delivered.
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// A SIGUSR1 handler without SA_RESTART, so blocking calls fail with EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
    g_signals = 0;
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

  // Signals the thread a few times while it is (very likely) blocked.
  static void interrupt(std::thread& t) {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(30ms);
    for (int i = 0; i < 3; ++i) {
      ::pthread_kill(t.native_handle(), SIGUSR1);
      // The pause gives each signal time to be handled; a standard signal sent while the same one
      // is still pending would merge with it.
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  struct sigaction old_ {};
};

TEST(IoHandleSignalTest, InterruptedRefillIsRepeated) {
  InterruptingSignal sig;
  Pipe p;
  ASSERT_TRUE(p.ok());
  auto h = reader(p.read_end());
  std::atomic<bool> started{false};
  ReadOutcome out{0, std::nullopt};
  std::uint8_t buf[4] = {};
  std::thread t([&] {
    HandleLock lock = h->lock();
    started = true;
    out = lock->read(buf, 4);
  });
  while (!started) std::this_thread::yield();
  InterruptingSignal::interrupt(t);
  ASSERT_TRUE(write_fully(p.write_end(), "data"));
  // Joining before the checks makes the plain variables written by the thread visible here without
  // a data race.
  t.join();
  EXPECT_GE(g_signals.load(), 1);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.count, 4u);
  EXPECT_EQ(std::string(buf, buf + 4), "data");
}

class SignalWriteTest : public ::testing::TestWithParam<BufferMode> {};

// A write larger than the pipe blocks; signals must neither fail it nor lose
// or repeat bytes (a signal after a partial transfer shortens the write).
TEST_P(SignalWriteTest, InterruptedWritesContinue) {
  InterruptingSignal sig;
  Pipe p;
  ASSERT_TRUE(p.ok());
  auto h = writer(p.write_end(), GetParam());
  // 256 KiB exceeds both the handle's buffer and the default Linux pipe capacity, so the writer
  // blocks until this thread starts draining.
  std::string data = testing::pattern(256 * 1024);
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    HandleLock lock = h->lock();
    started = true;
    ok = static_cast<bool>(lock->write(data)) && static_cast<bool>(lock->flush_writes());
    done = true;
  });
  while (!started) std::this_thread::yield();
  InterruptingSignal::interrupt(t);
  // Drain until everything arrived, or the writer gave up and nothing is left.
  std::string got;
  for (;;) {
    // Must be loaded before the read. Loaded afterwards, the writer could add its last bytes and
    // finish between the two steps, and the loop would stop with data still in the pipe.
    bool finished = done.load();
    std::string more = read_available(p.read_end());
    got += more;
    if (got.size() >= data.size() || (finished && more.empty())) break;
    // The wait is limited to 10 ms so that the loop checks the done flag again even if the writer
    // gave up without sending more.
    pollfd pfd{p.read_end(), POLLIN, 0};
    ::poll(&pfd, 1, 10);
  }
  t.join();
  EXPECT_GE(g_signals.load(), 1);
  EXPECT_TRUE(ok);
  // Compared as a boolean so that a failure does not print two 256 KiB strings.
  EXPECT_TRUE(got == data) << "bytes were lost, repeated or reordered";
}

INSTANTIATE_TEST_SUITE_P(Modes, SignalWriteTest,
                         ::testing::Values(BufferMode::kNone, BufferMode::kFull),
                         [](const ::testing::TestParamInfo<BufferMode>& info) {
                           return info.param == BufferMode::kNone ? "unbuffered" : "full";
                         });

// ---- IO.FS.Handle objects ----

class HandleObjectTest : public testing::RuntimeTest {};

TEST_F(HandleObjectTest, LastReferenceWritesOutAndClosesAnOwnedDescriptor) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  auto h =
      Handle::create(false, p.release_second(), false, true, BufferMode::kFull, StreamKind::kStdin);
  Handle* raw = h.get();
  // Moving the pointer in leaves the object with the sole reference, so releasing the object below
  // also destroys the handle. The raw pointer is kept to check identity.
  Obj o = wrap_handle(std::move(h));
  EXPECT_EQ(handle_of(o).get(), raw);
  ASSERT_TRUE(handle_of(o)->lock()->write("xyz"));
  EXPECT_EQ(read_available(p.read_end()), "");
  tarn_dec_ref(o);
  // The bytes arrive, then end of input: the write end was closed.
  EXPECT_EQ(read_to_end(p.read_end()), "xyz");
}

TEST_F(HandleObjectTest, ANativeReferenceKeepsTheDescriptorOpen) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  int fd = p.release_second();
  auto h = Handle::create(false, fd, false, true, BufferMode::kFull, StreamKind::kStdin);
  Obj o = wrap_handle(h);
  ASSERT_TRUE(h->lock()->write("a"));
  tarn_mark_mt(o);
  tarn_dec_ref(o);
  // Releasing the object writes out the pending "a" although the native reference keeps the handle
  // alive; flushing does not wait for the last owner, but closing does.
  EXPECT_EQ(read_available(p.read_end()), "a");
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  h.reset();
  // An empty result shows both that the write end is now closed and that "a" was not written a
  // second time.
  EXPECT_EQ(read_to_end(p.read_end()), "");
}

TEST_F(HandleObjectTest, KeptOpenDescriptorSurvivesTheHandle) {
  Pipe p;
  ASSERT_TRUE(p.ok());
  Obj o = wrap_handle(writer(p.write_end(), BufferMode::kLine));
  // The lock is a temporary that ends with this statement, so it is not held when the object is
  // released. Without a newline the text stays pending until then.
  ASSERT_TRUE(handle_of(o)->lock()->write("no newline"));
  tarn_dec_ref(o);
  EXPECT_EQ(read_available(p.read_end()), "no newline");
  EXPECT_TRUE(write_fully(p.write_end(), "!"));
  EXPECT_EQ(read_available(p.read_end()), "!");
}

TEST(HandleObjectDeathTest, OnlyHandleObjectsAreHandles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Anchored at both ends, so the panic line must be the whole of standard error. The same message
  // is expected for each of the three kinds of wrong argument.
  const char* expected = "^INTERNAL PANIC: expected an IO\\.FS\\.Handle object\n$";
  EXPECT_EXIT(handle_of(box(3)), ::testing::ExitedWithCode(1), expected);
  EXPECT_EXIT(handle_of(testing::make_leaf()), ::testing::ExitedWithCode(1), expected);
  EXPECT_EXIT(
      {
        testing::ExternalProbe probe;
        handle_of(testing::make_probe(&probe));
      },
      ::testing::ExitedWithCode(1), expected);
}

}  // namespace
}  // namespace formal::runtime
