// Unique ids, the error printer and the runtime error types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "vek/runtime/error_printer.h"
#include "vek/runtime/log_capture.h"
#include "vek/runtime/runtime_error.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek {
namespace {

using testing::LogCapture;

// A counter of its own starts at 1. The process-wide one may have been used by other tests, so
// only the step between two draws is checked, which needs no other thread to be drawing at the
// same time.
TEST(UniqueIdTest, CountsFromOneInCallOrder) {
  utils::UniqueIdCounter counter;
  utils::UniqueId first = counter.next();
  EXPECT_EQ(first.value(), 1u);
  EXPECT_EQ(first.to_string(), "1");
  EXPECT_EQ(counter.next().value(), 2u);
  utils::UniqueId a = utils::UniqueId::next();
  utils::UniqueId b = utils::UniqueId::next();
  EXPECT_EQ(b.value(), a.value() + 1) << "the process's own counter";
}

TEST(UniqueIdTest, ConcurrentCallersNeverShareAnId) {
  utils::UniqueIdCounter counter;
  // One list for each thread, all made before the threads start, so the references stay valid and
  // the counter is the only thing the threads share.
  std::vector<std::vector<utils::UniqueId>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& ids : drawn) {
    threads.emplace_back([&counter, &ids] {
      for (int i = 0; i < 1000; ++i) ids.push_back(counter.next());
    });
  }
  for (auto& t : threads) t.join();
  std::unordered_set<utils::UniqueId> all;
  for (auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // Four threads draw 1000 ids each. A repeated id would leave the set smaller than 4000, and as
  // counting starts at 1, the last one drawn must be 4000.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_TRUE(all.count(utils::UniqueId(4000)));
}

// An error type with nothing but debug(), which is the text the printer adds to its message. The
// quotes in it show that they are escaped in the log line.
struct HashError {
  std::string debug() const { return "InvalidHex(\"zz\")"; }
};

// A good result passes through with its value and logs nothing. A failed one is logged at error
// level and handed on still failed.
TEST(ErrorPrinterTest, LogsErrorsWithTheCallersLocationAndPassesThemOn) {
  LogCapture capture;
  common::Result<int, HashError> fine = 5;
  EXPECT_EQ(*error_printer::log_error(std::move(fine), "Error parsing hash value for file info"),
            5);
  EXPECT_THAT(capture.lines(), ::testing::IsEmpty());

  common::Result<int, HashError> failed = common::err(HashError{});
  const std::string message = "Error parsing hash value for file info";
  // The expected location is worked out from the line just below, so this call must stay on one
  // line with nothing between the two, not even a comment.
  auto passed = error_printer::log_error(std::move(failed), message);
  const int line = __LINE__ - 1;
  EXPECT_FALSE(passed.ok());
  EXPECT_THAT(capture.texts(spdlog::level::err),
              ::testing::ElementsAre("message=\"Error parsing hash value for file info, error: "
                                     "InvalidHex(\\\"zz\\\")\" caller=\"" +
                                     std::string(__FILE__) + ":" + std::to_string(line) + "\""));
}

// An empty optional is logged at info, not as an error, and comes back empty; one with a value is
// returned without a log line.
TEST(ErrorPrinterTest, LogsAMissingValueAtInfo) {
  LogCapture capture;
  EXPECT_EQ(error_printer::info_none(std::optional<int>(3), "no auth middleware"), 3);
  EXPECT_THAT(capture.lines(), ::testing::IsEmpty());
  // The plus one stands for the call directly beneath, so nothing may be put between these two
  // lines.
  const int line = __LINE__ + 1;
  EXPECT_EQ(error_printer::info_none(std::optional<int>(), "no auth middleware"), std::nullopt);
  EXPECT_THAT(capture.texts(spdlog::level::info),
              ::testing::ElementsAre("message=\"no auth middleware\" caller=\"" +
                                     std::string(__FILE__) + ":" + std::to_string(line) + "\""));
}

TEST(RuntimeErrorTest, DisplayAndDebugForms) {
  using runtime::RuntimeError;
  struct Case {
    RuntimeError error;
    std::string display;
    std::string debug;
  };
  // Each row pairs the text for users with the debug text. In the debug text the name or message
  // is quoted, except for the runtime_init text, which stays bare, as does the numeric id.
  const std::vector<Case> cases = {
      {RuntimeError::runtime_init("Os { code: 24 }"), "Error initializing runtime: Os { code: 24 }",
       "RuntimeInit(Os { code: 24 })"},
      {RuntimeError::invalid_runtime("current-thread"), "Invalid runtime: current-thread",
       "InvalidRuntime(\"current-thread\")"},
      {RuntimeError::external_already_attached(7),
       "A VekRuntime is already attached to this thread pool runtime handle with Id 7",
       "ExternalAlreadyAttached(7)"},
      {RuntimeError::task_panic("boom"), "Task panic: \"boom\"", "TaskPanic(\"boom\")"},
      {RuntimeError::task_canceled("download"),
       "Task cancelled; possible runtime shutdown in progress (download).",
       "TaskCanceled(\"download\")"},
      {RuntimeError::lock_poisoned("slot"), "Lock poisoned: slot", "LockPoisoned(\"slot\")"},
      {RuntimeError::keyboard_interrupt(), "Keyboard interrupt (SIGINT)", "KeyboardInterrupt"},
      {RuntimeError::other("odd"), "odd", "Other(\"odd\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // None of these kinds has an underlying cause; the HTTP client error below is the one that
    // gives its text as source.
    EXPECT_EQ(c.error.source(), std::nullopt);
  }
  RuntimeError http = RuntimeError::http_client_error("connect failed");
  EXPECT_EQ(http.to_string(), "HTTP client error: connect failed");
  EXPECT_EQ(http.source(), "connect failed");

  EXPECT_EQ(runtime::RwTaskLockError::called_after_error().to_string(),
            "Attempting to access value not available due to a previously reported error.");
  EXPECT_EQ(runtime::RwTaskLockError::called_after_error().debug(), "CalledAfterError");
  // A join error shows the text it was given with nothing added.
  EXPECT_EQ(runtime::RwTaskLockError::join_error("task panicked").to_string(), "task panicked");
}

}  // namespace
}  // namespace vek
