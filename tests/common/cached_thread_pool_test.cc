// The elastic pool for blocking work: it grows while tasks block, reuses idle
// threads, retires them after the idle timeout, and shutdown joins everything.
#include "common/cached_thread_pool.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait on until the test opens it. Waits are bounded so that a
// pool fault fails the test instead of hanging it.
class Gate {
 public:
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using test_support::eventually;

TEST(CachedThreadPoolTest, TasksThatWaitForEachOtherAllRun) {
  // Every task blocks until all of them have started: only a pool that gives
  // each its own thread lets them finish.
  constexpr int kTasks = 64;
  CachedThreadPool pool;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 60s, [&] { return arrived == kTasks; })) ++finished;
    }));
  }
  pool.shutdown();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(pool.threads_started(), static_cast<uint64_t>(kTasks));
}

TEST(CachedThreadPoolTest, MoveOnlyTasksAndTasksSubmittedFromTasks) {
  CachedThreadPool pool;
  std::atomic<int> ran{0};
  auto owned = std::make_unique<int>(5);
  ASSERT_TRUE(pool.submit([&, p = std::move(owned)] {
    ran += *p;
    EXPECT_TRUE(pool.submit([&] { ran += 1; }));
  }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 6; }));
}

TEST(CachedThreadPoolTest, IdleThreadIsReused) {
  CachedThreadPool pool;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 1 && pool.idle_count() == 1; }));
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(CachedThreadPoolTest, IdleThreadsRetireAndThePoolGrowsAgain) {
  CachedThreadPool::Options options;
  options.idle_timeout = 1ms;
  CachedThreadPool pool(options);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      if (gate.wait()) ++ran;
    }));
  }
  EXPECT_EQ(pool.thread_count(), 8u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(ran.load(), 8);

  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran.load() == 9; }));
  EXPECT_EQ(pool.threads_started(), 9u);
}

// The last spare thread to retire tells so: the hook runs when a thread retires
// with no other thread idle, also while another thread is busy, and never for
// threads that a shutdown ends.
TEST(CachedThreadPoolTest, TheLastIdleThreadToRetireRunsItsHook) {
  std::atomic<int> hooks{0};
  CachedThreadPool::Options options;
  options.idle_timeout = 50ms;
  options.on_last_idle_retired = [&] { ++hooks; };
  CachedThreadPool pool(options);
  Gate busy, burst;
  ASSERT_TRUE(pool.submit([&] { (void)busy.wait(); }));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([&] { (void)burst.wait(); }));
  EXPECT_EQ(pool.thread_count(), 7u);
  burst.open();
  // The burst's threads retire while the first one is still busy; the last of
  // them runs the hook.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1 && hooks.load() >= 1; }));
  const int after_burst = hooks.load();
  EXPECT_LE(after_burst, 6);
  busy.open();
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return hooks.load() > after_burst; }));

  // Threads that the shutdown ends do not retire.
  std::atomic<int> shut_hooks{0};
  CachedThreadPool::Options quiet;
  quiet.idle_timeout = 60s;
  quiet.on_last_idle_retired = [&] { ++shut_hooks; };
  {
    CachedThreadPool shut(quiet);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shut.submit([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran.load() == 3; }));
  }
  EXPECT_EQ(shut_hooks.load(), 0);
}

// Counts threads whose thread-local state has been destroyed, that is, threads
// that have run to their very end.
std::atomic<int> g_threads_ended{0};
struct EndMarker {
  bool armed = false;
  ~EndMarker() {
    if (armed) ++g_threads_ended;
  }
};
thread_local EndMarker t_end_marker;
thread_local bool t_started_by_pool = false;

TEST(CachedThreadPoolTest, ShutdownFinishesSubmittedTasksThenJoinsEveryThread) {
  g_threads_ended = 0;
  std::atomic<int> thread_starts{0};
  CachedThreadPool::Options options;
  options.on_thread_start = [&] {
    t_started_by_pool = true;
    t_end_marker.armed = true;
    ++thread_starts;
  };
  CachedThreadPool pool(options);

  Gate gate;
  std::atomic<int> completed{0};
  std::atomic<int> saw_start_hook{0};
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      if (t_started_by_pool) ++saw_start_hook;
      if (gate.wait()) ++completed;
    }));
  }
  // Open the gate only once shutdown has begun (the pool then refuses tasks),
  // so shutdown must wait for tasks that are still blocked.
  std::thread opener([&] {
    while (pool.submit([] {})) std::this_thread::sleep_for(1ms);
    gate.open();
  });
  pool.shutdown();
  opener.join();

  EXPECT_EQ(completed.load(), 16);
  EXPECT_EQ(saw_start_hook.load(), 16);
  EXPECT_EQ(thread_starts.load(), static_cast<int>(pool.threads_started()));
  EXPECT_EQ(g_threads_ended.load(), thread_starts.load()) << "every thread was joined";
  EXPECT_EQ(pool.thread_count(), 0u);

  bool ran_late = false;
  EXPECT_FALSE(pool.submit([&] { ran_late = true; }));
  pool.shutdown();  // idempotent
  EXPECT_FALSE(ran_late);
}

// A shutdown with a bound ends every thread of a pool with nothing running
// within it; with a task that outlasts the bound it answers false when the
// bound has passed, the pool refusing tasks all the same, and a later
// shutdown waits for that task.
TEST(CachedThreadPoolTest, ABoundedShutdownWaitsNoLongerThanItsBound) {
  {
    CachedThreadPool quiet;
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(quiet.submit([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran.load() == 3; }));
    EXPECT_TRUE(quiet.shutdown_for(60s));
    EXPECT_EQ(quiet.thread_count(), 0u);
  }

  CachedThreadPool pool;
  Gate held;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    if (held.wait()) ++ran;
  }));
  EXPECT_FALSE(pool.shutdown_for(50ms));
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
  held.open();
  pool.shutdown();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(CachedThreadPoolDeathTest, ShutdownFromAPoolThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CachedThreadPool pool;
        (void)pool.submit([&] { pool.shutdown(); });
        std::this_thread::sleep_for(60s);
      },
      ::testing::ExitedWithCode(1), "shutdown called from one of the pool's own threads");
}

}  // namespace
}  // namespace common
