// The task lock: updates chained in call order, reads waiting for them, errors
// ending the lock's useful life.
#include "vek/runtime/utils/rw_task_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "common/cached_thread_pool.h"

namespace vek::utils {
namespace {

using namespace std::chrono_literals;

// The error type of a lock user, built from the lock's own errors.
struct TestError {
  std::string text;
  TestError(std::string t) : text(std::move(t)) {}
  // Turns the lock's own failures into the same type the updaters return, so the tests tell the
  // two apart by text.
  TestError(runtime::RwTaskLockError e) : text(e.to_string()) {}
};

using Lock = RwTaskLock<std::vector<int>, TestError>;

// Supplies the thread pool that runs the updates. As a fixture member the pool outlives the locks,
// which are locals of the test bodies.
class RwTaskLockTest : public ::testing::Test {
 protected:
  Lock::Spawner spawner() {
    // The callable keeps a pointer to the fixture, so it must not be used after the test ends. Its
    // result says whether the task was accepted; a false is what the refusing spawner further down
    // returns.
    return [this](common::Task task) { return pool_.submit(std::move(task)); };
  }
  common::CachedThreadPool pool_;
};

TEST_F(RwTaskLockTest, UpdatesRunInCallOrderEachOnTheResultBefore) {
  Lock lock({}, spawner());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(lock.update([i](std::vector<int> v) -> common::Result<std::vector<int>, TestError> {
                      // Sleeps 15, 10 and 5 ms for i = 1, 2, 3. Updates running side by side would
                      // tend to finish in the reverse order, so 1, 2, 3 shows that each waits for
                      // the one before.
                      std::this_thread::sleep_for(std::chrono::milliseconds(5 * (4 - i)));
                      v.push_back(i);
                      return v;
                    })
                    .ok());
  }
  auto value = lock.read();
  ASSERT_TRUE(value.ok());
  // The first star unwraps the Result, the second goes through the read handle to the vector.
  EXPECT_EQ(**value, (std::vector<int>{1, 2, 3}));
}

TEST_F(RwTaskLockTest, UpdateReturnsBeforeTheUpdaterRuns) {
  Lock lock({7}, spawner());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The gate opens further down on this same thread, so an update() that ran the updater inline
  // would block here forever.
  ASSERT_TRUE(
      lock.update([gate](std::vector<int> v) -> common::Result<std::vector<int>, TestError> {
            gate.wait();
            v.push_back(8);
            return v;
          })
          .ok());
  // Reads on a second thread because the read blocks until the gate opens. The size is returned by
  // value, so the handle is gone when the lambda ends.
  auto reader = std::async(std::launch::async, [&] { return (*lock.read().value()).size(); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "the read waits for the update";
  release.set_value();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 2u);
}

TEST_F(RwTaskLockTest, AFailedUpdateIsReportedOnceThenTheLockIsSpent) {
  Lock lock({1}, spawner());
  ASSERT_TRUE(lock.update([](std::vector<int>) -> common::Result<std::vector<int>, TestError> {
                    return common::err(TestError("shard file vanished"));
                  })
                  .ok());
  bool later_ran = false;
  // Accepted although the update before it fails: update() does not wait for the chain, and the
  // failure comes out at the next read.
  ASSERT_TRUE(lock.update([&](std::vector<int> v) -> common::Result<std::vector<int>, TestError> {
                    later_ran = true;
                    return v;
                  })
                  .ok());
  auto first = lock.read();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text, "shard file vanished") << "handed along the chain";
  // The failed update left no value to pass on, so this updater is skipped. The read above has
  // waited for the chain, so the plain bool can be checked here.
  EXPECT_FALSE(later_ran);

  const std::string spent =
      "Attempting to access value not available due to a previously reported error.";
  // The first read handed the original error out, so from here on reads and updates get the
  // general message instead.
  auto second = lock.read();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, spent);
  auto update = lock.update(
      [](std::vector<int> v) -> common::Result<std::vector<int>, TestError> { return v; });
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().text, spent);
}

TEST_F(RwTaskLockTest, ARefusedOrThrowingTaskIsAJoinError) {
  Lock refused({1}, [](common::Task) { return false; });
  // Even with a spawner that refuses the task, update() reports success; the refusal shows up as
  // an error of the read.
  ASSERT_TRUE(refused
                  .update([](std::vector<int> v) -> common::Result<std::vector<int>, TestError> {
                    return v;
                  })
                  .ok());
  auto read = refused.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "task was cancelled");

  Lock throwing({1}, spawner());
  ASSERT_TRUE(throwing
                  .update([](std::vector<int>) -> common::Result<std::vector<int>, TestError> {
                    // Thrown on a pool thread and carried to the reader as "task panicked"; the
                    // exception's own text is not part of the error.
                    throw std::runtime_error("boom");
                  })
                  .ok());
  auto after = throwing.read();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, "task panicked");
}

TEST_F(RwTaskLockTest, RacingReadersAwaitThePendingTaskOnce) {
  Lock lock({}, spawner());
  std::atomic<int> runs = 0;
  ASSERT_TRUE(lock.update([&](std::vector<int> v) -> common::Result<std::vector<int>, TestError> {
                    ++runs;
                    // Keeps the task pending long enough for the four readers to find it
                    // unfinished.
                    std::this_thread::sleep_for(20ms);
                    v.push_back(1);
                    return v;
                  })
                  .ok());
  // Releases the four readers together, so they compete to await the same task. One of them has to
  // store the result and the others must use it, not wait on a task already consumed.
  std::latch start(4);
  std::vector<std::future<size_t>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return (*lock.read().value()).size();
    }));
  }
  for (auto& reader : readers) {
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 1u);
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(RwTaskLockTest, ReadersShareTheLock) {
  Lock lock({5}, spawner());
  auto first = lock.read();
  ASSERT_TRUE(first.ok());
  // `first` still holds its read handle here. If reads excluded each other, this one would block
  // and the wait below would time out.
  auto second = std::async(std::launch::async, [&] { return (*lock.read().value())[0]; });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), 5);
}

}  // namespace
}  // namespace vek::utils
