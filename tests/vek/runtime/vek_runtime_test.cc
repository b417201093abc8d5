// The Vek runtime: worker counts from the environment, thread names and stacks,
// spawning, the bridge for callers on any thread, the SIGINT flag, the ordered
// drop (drain, bounded wait, background shutdown on pool threads, fork), and
// runtimes on a pool someone else owns.
#include "vek/runtime/native/vek_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_liveness.h"
#include "platform/thread_name.h"
#include "support/eventually.h"
#include "support/forked_child.h"
#include "support/latch.h"
#include "vek/runtime/log_capture.h"
#include "vek/runtime/wait_bound.h"

namespace vek::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kBound;
using testing::LogCapture;

// The drain is registered for the whole process and several tests share this counter, so each test
// compares it with a value read at its own start instead of expecting a fixed number.
std::atomic<int> g_drain_calls{0};
std::atomic<int> g_second_drain_calls{0};
void count_drain() { g_drain_calls.fetch_add(1); }
void count_second_drain() { g_second_drain_calls.fetch_add(1); }

using Gate = test_support::Latch;

// Returns once each of the runtime's `workers` threads has run a task and gone back to
// waiting. A fork while a pool thread is still starting up (or still freeing a task) can copy
// a lock of the allocator held by a thread the child does not have, and the child then
// blocks forever on its first allocation.
void settle_workers_before_fork(const VekRuntime& runtime, int workers) {
  // The counter and the latch are shared with the tasks by value, because a failed ASSERT returns
  // from here while tasks may still be using them.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto all_started = std::make_shared<Gate>();
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < workers; ++i) {
    tasks.push_back(runtime.spawn([started, all_started] {
      started->fetch_add(1);
      return all_started->wait();
    }));
  }
  // Each task holds its worker until the latch opens, so with 2 workers the count reaches 2 only
  // when both threads are running a task. Without the latch one quick worker could run them all
  // and leave another still starting.
  ASSERT_TRUE(test_support::eventually([&] { return started->load() == workers; }))
      << "every worker runs one of the tasks at once";
  all_started->open();
  for (auto& task : tasks) ASSERT_TRUE(task.join().ok());
  // A joined result can be ready slightly before the task stops being counted as alive, hence the
  // polling after the joins.
  ASSERT_TRUE(test_support::eventually([&] { return runtime.metrics()->num_alive_tasks == 0; }));
}

std::shared_ptr<VekRuntime> make_runtime(const std::string& workers = "2",
                                         std::chrono::nanoseconds shutdown_timeout = 5s) {
  // This environment is local, so the options that point to it must not be used after the function
  // returns.
  MapEnv env;
  env.set(std::string(kWorkerThreadsVar), workers);
  VekRuntimeOptions options;
  options.env = &env;
  // A fixed parallelism gives the same fallback on every machine: the values "0" and "lots" lead
  // to 4 workers.
  options.available_parallelism = 4;
  options.shutdown_timeout = shutdown_timeout;
  auto runtime = VekRuntime::create(config::VekConfig{}, options);
  EXPECT_TRUE(runtime.ok());
  return std::move(runtime).value();
}

size_t stack_of_this_thread() {
  pthread_attr_t attr;
  size_t size = 0;
  // Fills attr with the attributes of the running thread, not the defaults for new ones. It may
  // allocate memory, so the destroy call below has to follow.
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

struct WorkerCountCase {
  std::optional<std::string> value;  // of VO_VEK_WORKER_THREADS; unset when empty
  // Unset means that the machine's parallelism could not be found out, which differs from a
  // reported 0 although both end in 2 workers.
  std::optional<size_t> parallelism;
  size_t expected;
  bool warned;
};

TEST(WorkerCountTest, TheVariableWhenValidElseTheClampedParallelism) {
  // A valid value is a positive number with an optional plus sign, no spaces, and small enough to
  // fit; the twenty nines overflow 64 bits. The detected parallelism is clamped to 2 through 32,
  // so 1 gives 2 and 64 gives 32, but the variable is not clamped: "64" stays 64. The rejected
  // values are paired with 6, which lies inside the clamp and so shows up unchanged as the
  // fallback.
  const std::vector<WorkerCountCase> cases = {
      {"8", 6, 8, false},
      {"+8", 6, 8, false},
      {"0", 6, 6, true},
      {"-1", 6, 6, true},
      {"", 6, 6, true},
      {" 8", 6, 6, true},
      {"8 ", 6, 6, true},
      {"eight", 6, 6, true},
      {"+", 6, 6, true},
      {"99999999999999999999", 6, 6, true},
      {std::nullopt, 6, 6, false},
      {std::nullopt, 1, 2, false},
      {std::nullopt, 0, 2, false},
      {std::nullopt, std::nullopt, 2, false},
      {std::nullopt, 32, 32, false},
      {std::nullopt, 64, 32, false},
      {"64", 4, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>") + " / " +
                 (c.parallelism ? std::to_string(*c.parallelism) : "unknown"));
    MapEnv env;
    // An absent variable and an empty one are different cases: the first picks the automatic count
    // quietly, the second also warns.
    if (c.value) env.set(std::string(kWorkerThreadsVar), *c.value);
    LogCapture capture;
    EXPECT_EQ(choose_worker_count(env, c.parallelism), c.expected);
    std::vector<std::string> warnings = capture.texts(spdlog::level::warn);
    std::vector<std::string> infos = capture.texts(spdlog::level::info);
    if (c.warned) {
      EXPECT_THAT(warnings, ::testing::ElementsAre("Invalid VO_VEK_WORKER_THREADS; must be a "
                                                   "positive integer. Falling back to auto."));
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty());
    }
    // The line naming the variable appears only when its value was accepted. A rejected value
    // gives the warning and then the same automatic message as an unset one.
    if (c.value && !c.warned) {
      EXPECT_THAT(infos, ::testing::ElementsAre("Using " + std::to_string(c.expected) +
                                                " async threads from VO_VEK_WORKER_THREADS"));
    } else {
      EXPECT_THAT(infos, ::testing::ElementsAre("Using " + std::to_string(c.expected) +
                                                " async threads for thread pool runtime"));
    }
  }
}

TEST(VekRuntimeTest, WorkersFollowTheVariableAndFallBackForZeroAndJunk) {
  for (auto [value, expected] :
       std::vector<std::pair<std::string, uint64_t>>{{"3", 3}, {"0", 4}, {"lots", 4}}) {
    SCOPED_TRACE(value);
    auto runtime = make_runtime(value);
    EXPECT_EQ(runtime->metrics()->num_workers, expected);
    EXPECT_EQ(runtime->to_string(), "pool: num_workers: " + std::to_string(expected) +
                                        ", num_alive_tasks: 0, global_queue_depth: 0");
  }
}

TEST(VekRuntimeTest, ThreadsAreNamedFromOneCounterAndHaveLargeStacks) {
  auto runtime = make_runtime("3");
  // Hold every worker at once, so each reports its own name.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<JoinHandle<std::pair<std::string, size_t>>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(runtime->spawn([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Waiting releases the mutex so the other tasks can arrive, and no task leaves before all
      // three have, so they must sit on three different workers. If one never arrives, the bound
      // ends the wait and the set of names below comes out wrong instead of the test hanging.
      cv.wait_for(lock, kBound, [&] { return arrived == 3; });
      return std::pair(platform::current_thread_name(), stack_of_this_thread());
    }));
  }
  std::set<std::string> worker_names;
  for (auto& task : tasks) {
    auto [name, stack] = *task.join();
    worker_names.insert(name);
    EXPECT_GE(stack, kRuntimeThreadStackSize);
  }
  // A set, because which worker takes which task is not fixed.
  EXPECT_EQ(worker_names, (std::set<std::string>{"vo-vek-0", "vo-vek-1", "vo-vek-2"}));

  auto [blocking_name, blocking_stack] =
      *runtime
           ->spawn_blocking(
               [] { return std::pair(platform::current_thread_name(), stack_of_this_thread()); })
           .join();
  EXPECT_EQ(blocking_name, "vo-vek-3") << "blocking threads continue the workers' counter";
  EXPECT_GE(blocking_stack, kRuntimeThreadStackSize);
}

TEST(VekRuntimeTest, PoolThreadsKnowTheirRuntime) {
  auto runtime = make_runtime();
  EXPECT_FALSE(thread_threadpool_ref().has_value()) << "not on the test thread";
  // The thread's reference holds the runtime weakly, so it does not keep the runtime alive and
  // must be locked to be compared. A thread without a reference would yield 0 and null, which
  // fails both checks.
  auto on_thread = [] {
    const auto& ref = thread_threadpool_ref();
    return ref ? std::pair(ref->pid, ref->runtime.lock()) : std::pair(0u, nullptr);
  };
  auto [worker_pid, worker_runtime] = *runtime->spawn(on_thread).join();
  EXPECT_EQ(worker_pid, platform::current_process_id());
  EXPECT_EQ(worker_runtime, runtime);
  auto [blocking_pid, blocking_runtime] = *runtime->spawn_blocking(on_thread).join();
  EXPECT_EQ(blocking_pid, platform::current_process_id());
  EXPECT_EQ(blocking_runtime, runtime);
}

TEST(VekRuntimeTest, SpawnLogsTheRuntimeAtDebugLevel) {
  auto runtime = make_runtime();
  // Starts after the runtime is built, so only the message from spawn is captured. Its
  // num_alive_tasks is 0 because the text describes the pool before the new task is counted.
  LogCapture capture;
  EXPECT_EQ(*runtime->spawn([] { return 5; }).join(), 5);
  EXPECT_THAT(
      capture.texts(spdlog::level::debug),
      ::testing::ElementsAre("vek-runtime: spawn called, pool: num_workers: 2, num_alive_tasks: 0, "
                             "global_queue_depth: 0"));
}

// Bridges into the runtime from inside its own bridged work, one level per depth. Depth 0 returns
// 0 and each level adds 1 on the way back, so a call with depth 5 returns 5 after five nested
// bridges.
common::Result<int, std::string> bridged_depth(const std::shared_ptr<VekRuntime>& runtime,
                                               int depth) {
  if (depth == 0) return 0;
  auto inner = runtime->bridge_async("nested", [&] { return bridged_depth(runtime, depth - 1); });
  // There are two layers of result: the outer one says whether the bridge worked, the inner one is
  // the body's own answer. A bridge failure becomes text here, while the next line passes a body's
  // error up unchanged.
  if (!inner.ok()) return common::err(inner.error().to_string());
  if (!inner->ok()) return inner.value();
  return **inner + 1;
}

TEST(VekRuntimeTest, BridgeServesCallersOutsideAndInsideThePool) {
  auto runtime = make_runtime("2");
  // From a thread of no pool.
  auto outside = runtime->bridge_async("outside", [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(outside.ok());
  EXPECT_NE(*outside, std::this_thread::get_id()) << "the work runs on the pool";

  // The body's own error comes back unchanged inside the success.
  auto inner_error = runtime->bridge_async("failing", []() -> common::Result<int, std::string> {
    return common::err(std::string("no"));
  });
  ASSERT_TRUE(inner_error.ok());
  EXPECT_EQ(inner_error->error(), "no");

  // From every worker at once, bridging again and again from inside.
  std::vector<JoinHandle<common::Result<int, std::string>>> outer;
  // Six tasks on two workers: both workers are soon inside a bridge while more tasks are queued.
  // If a bridge simply blocked its worker until another one was free, nothing could go on.
  for (int i = 0; i < 6; ++i) {
    outer.push_back(runtime->spawn([runtime] { return bridged_depth(runtime, 5); }));
  }
  for (auto& task : outer) {
    // The bounded wait comes before join, so a deadlock is reported as a failure here instead of
    // blocking in join.
    ASSERT_TRUE(task.wait_for(kBound)) << "a bridge waited for itself";
    auto result = *task.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, 5);
  }
}

TEST(VekRuntimeTest, ABridgedTaskThatEndsWithoutAResultIsCancelled) {
  auto runtime = make_runtime();
  // The exception does not cross the bridge. The caller sees only that the task ended without a
  // result, and the message carries the bridge's name, not the text "lost".
  auto failed =
      runtime->bridge_async("download file", []() -> int { throw std::runtime_error("lost"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::kTaskCanceled);
  EXPECT_EQ(failed.error().to_string(),
            "Task cancelled; possible runtime shutdown in progress (download file).");
}

TEST(VekRuntimeTest, TheSigintFlagStopsBridgesAndIsSeenFromEveryThread) {
  auto runtime = make_runtime();
  EXPECT_TRUE(runtime->check_sigint().ok());
  EXPECT_FALSE(runtime->in_sigint_shutdown());
  runtime->set_sigint_shutdown();
  EXPECT_EQ(runtime->check_sigint().error(), RuntimeError::keyboard_interrupt());
  std::atomic<bool> ran{false};
  // The bridge must be refused before its body starts, which ran shows by staying false.
  auto bridged = runtime->bridge_async("after ctrl-c", [&] { ran = true; });
  ASSERT_FALSE(bridged.ok());
  EXPECT_EQ(bridged.error().to_string(), "Keyboard interrupt (SIGINT)");
  EXPECT_FALSE(ran);
  // The task gets a weak pointer so that it does not become an owner of the runtime. Plain
  // spawning still works after the flag is set; the bridge is what it stops.
  std::weak_ptr<VekRuntime> weak = runtime;
  EXPECT_TRUE(
      *runtime->spawn_blocking([weak] { return weak.lock()->in_sigint_shutdown(); }).join());
}

TEST(VekRuntimeTest, DroppingOutsideThePoolDrainsOnceAndBoundsTheWait) {
  register_pre_shutdown_drain(&count_drain);
  register_pre_shutdown_drain(&count_second_drain);  // ignored: one drain per process
  const int drains_before = g_drain_calls.load();

  // A single worker matters: the first task occupies it, so the second stays queued and cannot
  // have started when the runtime is dropped.
  auto runtime = make_runtime("1", 300ms);
  Gate gate;
  std::promise<void> started;
  auto stuck = runtime->spawn([&] {
    started.set_value();
    gate.wait();
    return 1;
  });
  // The first task must be running before the drop, because one still in the queue would be
  // cancelled at once and there would be nothing to wait for.
  ASSERT_EQ(started.get_future().wait_for(kBound), std::future_status::ready);
  std::atomic<bool> queued_ran{false};
  auto queued = runtime->spawn([&] { queued_ran = true; });

  auto begin = std::chrono::steady_clock::now();
  // This is the last reference, so the whole shutdown runs on the test thread inside this call,
  // and the clock readings around it measure the drain and the wait.
  runtime.reset();
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, 300ms) << "the running task is given the shutdown timeout";
  EXPECT_LT(waited, kBound);
  EXPECT_EQ(g_drain_calls.load(), drains_before + 1);
  EXPECT_EQ(g_second_drain_calls.load(), 0);

  auto cancelled = queued.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_FALSE(queued_ran);
  // The timeout gave up waiting but did not stop the running task, which ends normally once the
  // gate opens and still delivers 1. It uses gate and started by reference, so it must be joined
  // before those locals go away.
  gate.open();
  EXPECT_EQ(*stuck.join(), 1);
}

TEST(VekRuntimeTest, DroppingOnAPoolThreadShutsDownInTheBackgroundWithoutTheDrain) {
  register_pre_shutdown_drain(&count_drain);
  const int drains_before = g_drain_calls.load();
  auto runtime = make_runtime("2");
  // The handle is taken from inside the pool because it is needed after the runtime is gone, both
  // to spawn the dropper and to ask whether the pool still runs.
  RuntimeHandle pool = *runtime->spawn([] { return *RuntimeHandle::current(); }).join();
  // The pointer is moved, not copied, so the holder has the test's only reference and resetting it
  // inside the task destroys the runtime on a pool thread.
  auto holder = std::make_shared<std::shared_ptr<VekRuntime>>(std::move(runtime));
  auto dropper = pool.spawn([holder] {
    auto begin = std::chrono::steady_clock::now();
    holder->reset();
    return std::chrono::steady_clock::now() - begin;
  });
  ASSERT_TRUE(dropper.wait_for(kBound));
  // The limit equals the shutdown timeout that make_runtime sets. A worker waiting for its own
  // task to end would use up all of it.
  EXPECT_LT(*dropper.join(), 5s) << "no wait on the pool's own thread";
  EXPECT_FALSE(pool.is_running());
  EXPECT_EQ(g_drain_calls.load(), drains_before);
}

// The end of a process: work left running by a runtime dropped on its own pool (shut down in
// the background) is waited for by shut_down_all_runtimes, so nothing it uses is torn down
// under it. In a forked child, which has only its own pools (the parent's are skipped).
TEST(VekRuntimeTest, ShuttingDownForExitJoinsWorkLeftToTheBackground) {
  auto parents = make_runtime("2");
  // Must come before the fork: both parent workers have to be idle, or the child could inherit an
  // allocator lock that nobody will release.
  settle_workers_before_fork(*parents, 2);
  auto exit = test_support::run_forked([] {
    auto runtime = make_runtime("2");
    // Shared ownership lets the task write the flag even after this function has moved on.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto holder = std::make_shared<std::shared_ptr<VekRuntime>>(runtime);
    // Leaves the holder as the only owner, so the reset inside the task is the one that destroys
    // the runtime.
    runtime.reset();
    // The task drops the last reference on a pool thread, then goes on working: a transfer
    // still in flight when the download it belonged to has failed.
    (void)(*holder)->spawn_blocking([holder, finished] {
      holder->reset();
      // Keeps the work going well after the runtime is gone, so a shutdown that did not wait would
      // find finished still false.
      std::this_thread::sleep_for(200ms);
      finished->store(true);
    });
    // The child reports through exit codes, and _exit ends it without running the exit handlers
    // and static destructors it copied from the parent.
    if (!shut_down_all_runtimes(std::chrono::seconds(30))) _exit(10);
    if (!finished->load()) _exit(11);
    _exit(0);
  });
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << "10: not every thread ended, 11: the work was not waited for";
  EXPECT_TRUE(parents->handle_meets_requirements(*parents->spawn([] {
    return *RuntimeHandle::current();
  }).join())) << "the parent's pool is untouched";
}

TEST(VekRuntimeTest, AForkedChildForgetsThePoolInsteadOfShuttingItDown) {
  register_pre_shutdown_drain(&count_drain);
  auto runtime = make_runtime("2");
  settle_workers_before_fork(*runtime, 2);
  // Read before the fork, since the child needs the parent's id to build the message it expects.
  const uint32_t parent = platform::current_process_id();
  auto exit = test_support::run_forked([&] {
    const int drains_before = g_drain_calls.load();
    // The pool's threads do not exist in the child, so a task queued there would never run. The
    // bridge has to notice the changed process id and return an error instead of waiting.
    auto bridged = runtime->bridge_async("child", [] { return 1; });
    if (bridged.ok() || bridged.error().to_string() !=
                            "Invalid runtime: VekRuntime was created in process " +
                                std::to_string(parent) + " but is being used in process " +
                                std::to_string(platform::current_process_id())) {
      _exit(10);
    }
    runtime->discard_runtime();
    if (runtime->to_string() !=
        "Terminated thread pool Runtime Handle; cancel_all_and_shutdown called.") {
      _exit(11);
    }
    // After the discard this destruction must not treat the pool as its own to shut down; the
    // unchanged drain count shows that the normal shutdown path was not taken. The counter is the
    // child's own copy, so the parent's value is unaffected.
    runtime.reset();
    if (g_drain_calls.load() != drains_before) _exit(12);
    _exit(0);
  });
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
  // The parent's pool is untouched.
  EXPECT_EQ(*runtime->spawn([] { return 3; }).join(), 3);
}

TEST(VekRuntimeTest, AnExternalRuntimeRunsOnThePoolItWasGivenAndLeavesItRunning) {
  auto pool = ThreadPool::create(
      ThreadPoolOptions{.worker_threads = 2, .thread_name = {}, .on_thread_start = {}});
  ASSERT_TRUE(pool.ok());
  RuntimeHandle handle = pool.value()->handle();
  EXPECT_TRUE(VekRuntime::handle_meets_requirements(handle));
  auto runtime = VekRuntime::from_external(handle);
  EXPECT_FALSE(runtime->owned());
  EXPECT_FALSE(runtime->has_system_monitor());
  EXPECT_TRUE(*runtime->spawn([handle] { return handle.is_current(); }).join());
  // The caller here is the test thread, which is not in the pool, and the body still runs on it. A
  // runtime that owns its pool would have moved the work to a worker.
  auto caller = runtime->bridge_async("inline", [] { return std::this_thread::get_id(); });
  EXPECT_EQ(*caller, std::this_thread::get_id()) << "an external runtime runs it on the caller";
  EXPECT_EQ(runtime->to_string(),
            "pool: num_workers: 2, num_alive_tasks: 0, global_queue_depth: 0");
  // Dropping the wrapper gives up only the wrapper. The pool runs until its owner shuts it down
  // two lines later, and from then on the handle no longer qualifies for a runtime.
  runtime.reset();
  EXPECT_TRUE(handle.is_running());
  EXPECT_TRUE(pool.value()->shutdown_timeout(kBound));
  EXPECT_FALSE(VekRuntime::handle_meets_requirements(handle));
}

}  // namespace
}  // namespace vek::runtime
