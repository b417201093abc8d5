// The thread pool under the Vek runtime: tasks and their handles, joins that run
// queued work on the joining thread, the elastic blocking side, and shutdowns
// that cancel queued work and bound their waits.
#include "vek/runtime/native/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_name.h"
#include "support/latch.h"
#include "vek/runtime/wait_bound.h"

namespace vek::runtime {
namespace {

using namespace std::chrono_literals;
using testing::kBound;

// The workers argument replaces whatever worker count the options held. The options are taken by
// value, so the caller's copy stays as it was.
std::unique_ptr<ThreadPool> make_pool(size_t workers, ThreadPoolOptions options = {}) {
  options.worker_threads = workers;
  auto pool = ThreadPool::create(std::move(options));
  EXPECT_TRUE(pool.ok());
  return std::move(pool).value();
}

// A gate tasks wait at until the test opens it.
using Gate = test_support::Latch;

// Counts arrivals; waits are bounded.
class Countdown {
 public:
  // Set to the number of arrivals that must happen before any wait succeeds.
  explicit Countdown(int n) : left_(n) {}
  // Arrivals beyond the expected number are harmless, as the test is for zero or below. The count
  // changes under the lock, so a waiter cannot check it and then miss the wake-up.
  void arrive() {
    std::lock_guard lock(mu_);
    if (--left_ <= 0) cv_.notify_all();
  }
  // Returns true at once if all have already arrived, and false when the bound runs out, so a pool
  // with too few threads fails a test instead of hanging it.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// Handles are joined in spawn order whatever order the tasks finish in, and each must give its own
// value. Each task carries a copy of the handle and checks from inside that it runs on this pool.
TEST(ThreadPoolTest, SpawnedTasksRunOnWorkersAndJoinGivesTheirValues) {
  auto pool = make_pool(3);
  RuntimeHandle handle = pool->handle();
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(handle.spawn([i, handle] {
      EXPECT_TRUE(handle.is_current());
      return i * i;
    }));
  }
  for (int i = 0; i < 50; ++i) {
    auto result = tasks[i].join();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, i * i);
  }
  EXPECT_FALSE(handle.is_current()) << "the test thread belongs to no pool";
  JoinHandle<void> nothing = handle.spawn([] {});
  EXPECT_TRUE(nothing.join().ok());
}

// With a single worker, the 7 at the end can only be computed if the exception did not take that
// thread down. The thrown text is kept as the panic message, while to_string leaves it out.
TEST(ThreadPoolTest, AThrowingTaskEndsAsAPanicAndTheWorkerLivesOn) {
  auto pool = make_pool(1);
  auto failed = pool->handle().spawn([]() -> int { throw std::runtime_error("bad block"); });
  auto result = failed.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_panic());
  EXPECT_EQ(result.error().panic_message(), "bad block");
  EXPECT_EQ(result.error().to_string(), "task panicked");
  EXPECT_EQ(*pool->handle().spawn([] { return 7; }).join(), 7);
}

// Each task spawns and joins a child, to a depth well beyond the worker count,
// from every worker at once: a join that only waited would leave every worker
// waiting for children queued behind it.
int nested(const RuntimeHandle& handle, int depth) {
  // Depth 0 gives 1 and each level adds 1, so depth 6 gives 7. A failed join gives -1000, which
  // the levels above cannot bring back up to the expected value.
  if (depth == 0) return 1;
  auto child = handle.spawn([handle, depth] { return nested(handle, depth - 1); });
  auto result = child.join();
  return result.ok() ? *result + 1 : -1000;
}

// Eight roots of seven tasks each, 56 in all, go through two workers, so both workers are soon
// inside a join whose child is still queued.
TEST(ThreadPoolTest, NestedSpawnAndJoinOnASaturatedPoolDoesNotDeadlock) {
  auto pool = make_pool(2);
  RuntimeHandle handle = pool->handle();
  std::vector<JoinHandle<int>> roots;
  for (int i = 0; i < 8; ++i) roots.push_back(handle.spawn([handle] { return nested(handle, 6); }));
  for (auto& root : roots) {
    // The bounded wait comes first because join has no limit of its own here: a deadlock then ends
    // the test with a message.
    ASSERT_TRUE(root.wait_for(kBound)) << "deadlocked";
    EXPECT_EQ(*root.join(), 7);
  }
  // A task whose join has returned must no longer count as alive, so the figure is zero without
  // any further waiting.
  EXPECT_EQ(pool->metrics().num_alive_tasks, 0u);
}

TEST(ThreadPoolTest, MetricsCountQueuedAndAliveTasks) {
  auto pool = make_pool(1);
  RuntimeHandle handle = pool->handle();
  Gate gate;
  std::promise<void> started;
  auto blocker = handle.spawn([&] {
    started.set_value();
    gate.wait();
  });
  // The blocker must have left the queue before the metrics are read. Otherwise it could still
  // count as queued and give 3 where 2 is expected.
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  auto queued1 = handle.spawn([] {});
  auto queued2 = handle.spawn([] {});
  // One worker, three tasks alive (the blocker and two waiting) and two of them queued.
  EXPECT_EQ(handle.metrics(), (PoolMetrics{1, 3, 2}));
  gate.open();
  EXPECT_TRUE(queued2.join().ok());
  EXPECT_TRUE(queued1.join().ok());
  EXPECT_TRUE(blocker.join().ok());
  EXPECT_EQ(handle.metrics(), (PoolMetrics{1, 0, 0}));
}

// The pool has one worker and six closures that wait for each other. If any of them had to share a
// thread, the count would not reach zero and the waits would return false.
TEST(ThreadPoolTest, BlockingWorkGetsAThreadAtOnceEvenWhileWorkersAreBusy) {
  auto pool = make_pool(1);
  RuntimeHandle handle = pool->handle();
  // Blocking closures that only finish together: each must have its own thread.
  Countdown all_running(6);
  std::vector<JoinHandle<bool>> blocking;
  for (int i = 0; i < 6; ++i) {
    blocking.push_back(handle.spawn_blocking([&] {
      all_running.arrive();
      return all_running.wait();
    }));
  }
  for (auto& task : blocking) {
    auto done = task.join();
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(*done);
  }
}

// The name and start callbacks refer to mu, names and counter. These are declared before the pool
// so that they are destroyed after it, since the pool's threads may call back as long as it lives.
// The counter is atomic because names may be asked for on different threads.
TEST(ThreadPoolTest, EveryThreadIsNamedAndStartedWithTheHookAndTheStackSize) {
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<int> counter{0};
  ThreadPoolOptions options;
  options.stack_size = 3'000'000;
  options.thread_name = [&] { return "pool-" + std::to_string(counter.fetch_add(1)); };
  options.on_thread_start = [&] {
    std::lock_guard lock(mu);
    names.insert(platform::current_thread_name());
  };
  auto pool = make_pool(2, options);
  // Reads the stack size of the running thread itself through a GNU extension, so it shows what
  // the thread got, not what was asked for. The attribute object is filled by that call and must
  // be destroyed afterwards.
  auto name_and_stack = [] {
    pthread_attr_t attr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return std::pair(platform::current_thread_name(), size);
  };
  auto [blocking_name, blocking_stack] = *pool->handle().spawn_blocking(name_and_stack).join();
  EXPECT_EQ(blocking_name, "pool-2") << "workers take 0 and 1, the first blocking thread 2";
  // At least, not exactly: the system may round the size up, for example to whole pages.
  EXPECT_GE(blocking_stack, 3'000'000u);

  // Both workers at once, so each reports itself.
  Countdown both(2);
  std::vector<JoinHandle<std::pair<std::string, size_t>>> on_workers;
  for (int i = 0; i < 2; ++i) {
    on_workers.push_back(pool->handle().spawn([&] {
      // Each task holds its worker until the other has arrived. Without this, one worker could run
      // both tasks and only one name would be seen.
      both.arrive();
      both.wait();
      return name_and_stack();
    }));
  }
  std::set<std::string> worker_names;
  for (auto& task : on_workers) {
    auto [name, stack] = *task.join();
    worker_names.insert(name);
    EXPECT_GE(stack, 3'000'000u);
  }
  EXPECT_EQ(worker_names, (std::set<std::string>{"pool-0", "pool-1"}));
  std::lock_guard lock(mu);
  EXPECT_TRUE(names.count("pool-0") && names.count("pool-1") && names.count("pool-2"))
      << "the hook ran on every thread, after it was named";
}

// The current pool belongs to the calling thread. A worker and a blocking thread both find the
// pool they serve, while the test thread, which made the pool, finds none.
TEST(ThreadPoolTest, CurrentNamesThePoolOfTheCallingThread) {
  auto pool = make_pool(1);
  EXPECT_FALSE(RuntimeHandle::current().has_value());
  auto from_worker = *pool->handle().spawn([] { return RuntimeHandle::current(); }).join();
  ASSERT_TRUE(from_worker.has_value());
  EXPECT_TRUE(*from_worker == pool->handle());
  auto from_blocking =
      *pool->handle().spawn_blocking([] { return RuntimeHandle::current(); }).join();
  ASSERT_TRUE(from_blocking.has_value());
  EXPECT_TRUE(*from_blocking == pool->handle());
}

// The gate holds the only worker, so the second task is certain to be still in the queue when the
// shutdown begins.
TEST(ThreadPoolTest, ShutdownCancelsQueuedTasksAndBoundsItsWaitForRunningOnes) {
  auto pool = make_pool(1);
  RuntimeHandle handle = pool->handle();
  Gate gate;
  std::promise<void> started;
  auto stuck = handle.spawn([&] {
    started.set_value();
    gate.wait();
    return 1;
  });
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  std::atomic<bool> queued_ran{false};
  auto queued = handle.spawn([&] { queued_ran = true; });

  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->shutdown_timeout(200ms)) << "the stuck task outlives the wait";
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, kBound);

  // The queued task's handle becomes ready as cancelled although its closure never ran, so a
  // joiner is not left waiting.
  auto cancelled = queued.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error().to_string(), "task was cancelled");
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(handle.is_running());

  // Spawning after a shutdown still returns a handle, already cancelled, for ordinary and blocking
  // work alike. Callers learn of it from join.
  auto late = handle.spawn([] { return 2; });
  EXPECT_TRUE(late.join().error().is_cancelled()) << "nothing runs after a shutdown";
  EXPECT_TRUE(handle.spawn_blocking([] { return 2; }).join().error().is_cancelled());

  // The first shutdown gave up waiting but did not abandon the task, whose value still reaches its
  // handle. A second call takes up the wait again and returns true once the thread has ended.
  gate.open();
  EXPECT_EQ(*stuck.join(), 1) << "a running task is let finish";
  EXPECT_TRUE(pool->shutdown_timeout(kBound)) << "then every thread is joined";
}

TEST(ThreadPoolTest, ShutdownFromOneOfItsOwnThreadsReturnsAtOnce) {
  auto pool = make_pool(2);
  // A raw pointer is enough because the test joins this task before the pool goes out of scope.
  ThreadPool* raw = pool.get();
  auto shutter = pool->handle().spawn([raw] {
    auto begin = std::chrono::steady_clock::now();
    bool finished = raw->shutdown_timeout(kBound);
    return std::pair(finished, std::chrono::steady_clock::now() - begin);
  });
  // False means that not every thread had ended, which must be so while the caller is one of them.
  // The later call from the test thread can wait for all and returns true.
  auto [finished, waited] = *shutter.join();
  EXPECT_FALSE(finished);
  EXPECT_LT(waited, 5s) << "a worker cannot wait for itself";
  EXPECT_TRUE(pool->shutdown_timeout(kBound));
}

TEST(ThreadPoolTest, DroppingThePoolOnItsOwnWorkerShutsItDownInTheBackground) {
  auto pool = make_pool(2);
  RuntimeHandle handle = pool->handle();
  // The shared pointer lets a copyable closure carry the only owner of the pool, so the reset runs
  // the pool's destructor on one of its own workers. The task doing so must still end normally,
  // and the handle must stay usable after the pool object is gone.
  auto owner = std::make_shared<std::unique_ptr<ThreadPool>>(std::move(pool));
  auto dropper = handle.spawn([owner] { owner->reset(); });
  ASSERT_TRUE(dropper.wait_for(kBound));
  EXPECT_TRUE(dropper.join().ok());
  EXPECT_FALSE(handle.is_running());
}

}  // namespace
}  // namespace vek::runtime

namespace vek::runtime {
namespace {

// The system rejects such a stack size with EINVAL. Creation then fails as a whole and passes the
// number on, rather than giving a pool with fewer workers.
TEST(ThreadPoolTest, AThreadTheSystemRefusesFailsTheCreationWithItsErrno) {
  // No thread can live on a one-byte stack.
  auto pool = ThreadPool::create(ThreadPoolOptions{
      .worker_threads = 2, .stack_size = 1, .thread_name = {}, .on_thread_start = {}});
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error(), EINVAL);
}

}  // namespace
}  // namespace vek::runtime
