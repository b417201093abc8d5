// Tarn-level panics: the message, the backtrace switch, the line writer of
// the Tarn standard-error stream and the abort switch.

#include "formal/runtime/panic.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "formal/env_scope.h"
#include "formal/runtime/tarn_string.h"
#include "formal/runtime_fixture.h"

namespace formal::runtime {
namespace {

using testing::ScopedEnv;
using testing::StderrCapture;

std::vector<std::string>* g_written = nullptr;

void capture_line(std::string_view text) { g_written->emplace_back(text); }

class PanicTest : public testing::RuntimeTest {
 protected:
  // A compiled unit initialised earlier in this process routes the lines
  // through the Tarn standard-error stream; these tests start from the plain
  // writer to file descriptor 2.
  void SetUp() override {
    install_panic_line_writer(nullptr);
    RuntimeTest::SetUp();
  }

  ScopedEnv no_abort_{"TARN_ABORT_ON_PANIC", std::nullopt};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view l : backtrace_lines(text)) lines.emplace_back(l);
  return lines;
}

TEST_F(PanicTest, BacktraceZeroPrintsOnlyTheMessage) {
  ScopedEnv bt("TARN_BACKTRACE", "0");
  StderrCapture err;
  tarn_panic("index out of bounds");
  EXPECT_EQ(err.finish(), "index out of bounds\n");
}

// Anything but exactly "0" (unset, empty, "00", "1") prints the backtrace.
TEST_F(PanicTest, OtherwiseTheMessageIsFollowedByTheBacktrace) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("00"), std::optional<std::string>("1")}) {
    SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
    ScopedEnv bt("TARN_BACKTRACE", value);
    StderrCapture err;
    tarn_panic("boom");
    std::string text = err.finish();
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "boom");
    EXPECT_EQ(lines[1], "backtrace:");
    EXPECT_EQ(text.back(), '\n');
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_FALSE(lines[i].empty()) << text;
  }
}

TEST_F(PanicTest, PanicFnReportsReleasesTheMessageAndReturnsTheDefault) {
  ScopedEnv bt("TARN_BACKTRACE", "0");
  Obj fallback = testing::make_leaf();
  StderrCapture err;
  Obj r = tarn_panic_fn(fallback, tarn_mk_string("PANIC at List.head! empty list"));
  EXPECT_EQ(err.finish(), "PANIC at List.head! empty list\n");
  EXPECT_EQ(r, fallback);
  EXPECT_EQ(ref_count(r), 1);
  tarn_dec_ref(r);
}

// While the process goes on, every line goes through the installed writer
// (the Tarn standard-error stream), none straight to file descriptor 2.
TEST_F(PanicTest, LinesGoThroughTheInstalledWriter) {
  std::vector<std::string> written;
  g_written = &written;
  install_panic_line_writer(capture_line);
  StderrCapture err;
  {
    ScopedEnv bt("TARN_BACKTRACE", std::nullopt);
    tarn_panic("first");
  }
  std::size_t with_trace = written.size();
  {
    ScopedEnv bt("TARN_BACKTRACE", "0");
    tarn_panic("second");
  }
  install_panic_line_writer(nullptr);
  g_written = nullptr;
  EXPECT_EQ(err.finish(), "");
  ASSERT_GE(with_trace, 3u);
  EXPECT_EQ(written[0], "first");
  EXPECT_EQ(written[1], "backtrace:");
  EXPECT_EQ(written.size(), with_trace + 1);
  EXPECT_EQ(written.back(), "second");
}

TEST(BacktraceLinesTest, SplitsAtLineFeeds) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n\r\n", {"a\rb", ""}},  // only a CR right before a LF goes
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lines_of(c.text), c.lines);
  }
}

class PanicDeathTest : public ::testing::Test {};

// With the abort switch set, the lines go straight to file descriptor 2 even
// when a writer is installed, and the process aborts after them.
TEST_F(PanicDeathTest, AbortSwitchWritesDirectlyAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* value : {"", "0", "1"}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          std::vector<std::string> written;
          g_written = &written;
          install_panic_line_writer(capture_line);
          setenv("TARN_ABORT_ON_PANIC", value, 1);
          setenv("TARN_BACKTRACE", "0", 1);
          tarn_panic("fatal Tarn check");
        },
        ::testing::KilledBySignal(SIGABRT), "^fatal Tarn check\n$");
  }
  EXPECT_EXIT(
      {
        setenv("TARN_ABORT_ON_PANIC", "1", 1);
        unsetenv("TARN_BACKTRACE");
        tarn_panic("with trace");
      },
      ::testing::KilledBySignal(SIGABRT), "^with trace\nbacktrace:\n.+\n$");
}

}  // namespace
}  // namespace formal::runtime
