// The task manager: pooled, dedicated and synchronous runs, priority order,
// dependents, cancellation, waits, deactivation, the run without a manager
// and every fatal text.
//
// Threads are ordered with latches and semaphores only. A test that must know
// that a worker has finished its bookkeeping takes the manager's lock once
// (barrier()): the steps in question run under that lock from start to end.

#include "formal/runtime/task_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "formal/env_scope.h"
#include "formal/runtime/closure.h"
#include "formal/runtime/panic.h"
#include "formal/runtime/task_hooks.h"
#include "formal/runtime/task_spawn.h"
#include "formal/runtime_fixture.h"
#include "platform/thread_name.h"

namespace formal::runtime {
namespace {

using testing::ExternalProbe;
using testing::make_leaf;
using testing::make_probe;
using testing::ScopedEnv;

// A task body: native code run by a task closure, returning its owned result.
using Body = std::function<Obj()>;
// A continuation: gets the value of the task waited for (owned).
using Then = std::function<Obj(Obj)>;

Obj call_body(Obj body, Obj extra, Obj /*unit*/) {
  tarn_dec_ref(extra);
  return (*reinterpret_cast<Body*>(unbox(body)))();
}

Obj call_then(Obj then, Obj value) { return (*reinterpret_cast<Then*>(unbox(then)))(value); }

Obj box_ptr(const void* p) { return box(reinterpret_cast<std::uint64_t>(p)); }

// A closure of arity 3 holding the body and one more owned word, applied to
// box(0) by the task.
Obj body_closure(Body* body, Obj extra = box(0)) {
  Obj c = tarn_alloc_closure(reinterpret_cast<void*>(call_body), 3, 2);
  closure_fixed(c)[0] = box_ptr(body);
  closure_fixed(c)[1] = extra;
  return c;
}

Obj then_closure(Then* then) {
  Obj c = tarn_alloc_closure(reinterpret_cast<void*>(call_then), 2, 1);
  closure_fixed(c)[0] = box_ptr(then);
  return c;
}

// A task object built by hand, for the states no spawn produces.
Obj raw_task(TaskExecData* exec, Obj value = kEmptyObj) {
  Obj t = tarn_alloc_object(sizeof(TaskObject));
  init_header(t, kTagTask, 0);
  as<TaskObject>(t)->value = value;
  as<TaskObject>(t)->exec_data = exec;
  set_ref_count(t, -1);
  return t;
}

// Settings every manager test starts from: a small stack and, when this
// process has no manager yet, two workers.
void prepare_environment() {
  ::setenv("TARN_STACK_SIZE_KB", "4096", 1);
  if (task_manager() == nullptr) ::setenv("TARN_NUM_THREADS", "2", 1);
  ::unsetenv("TARN_ABORT_ON_PANIC");
}

class TaskManagerTest : public testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    prepare_environment();
    ensure_task_manager();
    // Other suites install test hooks of their own; put the manager back.
    install_task_manager_hooks();
    m_ = task_manager();
    ASSERT_NE(m_, nullptr);
  }

  Body* body(Body b) {
    bodies_.push_back(std::move(b));
    return &bodies_.back();
  }
  Then* then(Then t) {
    thens_.push_back(std::move(t));
    return &thens_.back();
  }
  Obj spawn(Body b, std::uint32_t priority, bool keep_alive = false, Obj extra = box(0)) {
    return task_spawn(body_closure(body(std::move(b)), extra), priority, keep_alive);
  }

  std::uint32_t allowed() {
    TaskManager::Lock held = m_->lock();
    return m_->state(held).allowed_workers;
  }
  // Returns once whoever holds the manager's lock has let it go.
  void barrier() { TaskManager::Lock held = m_->lock(); }

  // Spawns n pooled tasks that each wait for one permit of gate; returns once
  // all of them run, so that every worker slot is taken.
  std::vector<Obj> occupy_workers(std::uint32_t n, std::counting_semaphore<>& gate) {
    std::latch started(n);
    std::vector<Obj> blockers;
    for (std::uint32_t i = 0; i < n; ++i) {
      blockers.push_back(spawn(
          [&started, &gate] {
            started.count_down();
            gate.acquire();
            return box(0);
          },
          0));
    }
    started.wait();
    return blockers;
  }
  void finish(std::vector<Obj>& tasks) {
    for (Obj t : tasks) tarn_task_get(t);
    for (Obj t : tasks) tarn_dec_ref(t);
    tasks.clear();
  }

  TaskManager* m_ = nullptr;
  std::deque<Body> bodies_;
  std::deque<Then> thens_;
};

TEST_F(TaskManagerTest, PooledTaskRunsOnAWorkerAndPublishesAMultiThreadedValue) {
  std::string name;
  std::thread::id id;
  Obj t = spawn(
      [&] {
        name = platform::current_thread_name();
        id = std::this_thread::get_id();
        return make_leaf();
      },
      3);
  Obj v = tarn_task_get(t);
  EXPECT_EQ(name, "tarn-task-worker");
  EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_TRUE(is_object(v));
  EXPECT_EQ(ref_count(v), -1);  // owned by the task, marked before publishing
  EXPECT_EQ(tarn_task_get(t), v);
  tarn_dec_ref(t);  // frees the task and its value
}

TEST_F(TaskManagerTest, SyncTaskRunsOnTheSpawningThreadBeforeSpawnReturns) {
  std::thread::id id;
  Obj seen_current = kEmptyObj;
  Obj t = spawn(
      [&] {
        id = std::this_thread::get_id();
        seen_current = current_task();
        return box(4);
      },
      kTaskPrioritySync);
  EXPECT_EQ(task_value(t), box(4));
  EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(seen_current, t);
  EXPECT_EQ(current_task(), kEmptyObj);
  tarn_dec_ref(t);
}

TEST_F(TaskManagerTest, DedicatedTaskGetsAThreadOfItsOwnEvenWithIdleWorkers) {
  // A pooled task first, so that a worker exists and is idle afterwards.
  std::thread::id worker;
  Obj p = spawn(
      [&] {
        worker = std::this_thread::get_id();
        return box(0);
      },
      0);
  tarn_task_get(p);
  for (std::uint32_t priority : {9u, 200u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(priority);
    std::string name;
    std::thread::id id;
    Obj t = spawn(
        [&] {
          name = platform::current_thread_name();
          id = std::this_thread::get_id();
          return box(1);
        },
        priority);
    EXPECT_EQ(tarn_task_get(t), box(1));
    EXPECT_EQ(name, "tarn-dedicated-task");
    EXPECT_NE(id, worker);
    EXPECT_NE(id, std::this_thread::get_id());
    tarn_dec_ref(t);
  }
  m_->wait_dedicated_idle();
  tarn_dec_ref(p);
}

// With every worker slot but one taken, the remaining slot runs the queued
// tasks one at a time: highest priority first, arrival order within one.
TEST_F(TaskManagerTest, QueuedTasksRunByPriorityThenArrival) {
  const std::uint32_t n = allowed();
  std::counting_semaphore<> gate(0);
  std::vector<Obj> blockers = occupy_workers(n, gate);

  std::mutex mu;
  std::vector<std::string> order;
  struct Queued {
    const char* label;
    std::uint32_t priority;
  };
  const Queued queued[] = {{"2a", 2}, {"5a", 5}, {"0a", 0}, {"2b", 2},
                           {"8a", 8}, {"5b", 5}, {"0b", 0}};
  std::vector<Obj> tasks;
  for (const Queued& q : queued) {
    const char* label = q.label;
    tasks.push_back(spawn(
        [&, label] {
          std::lock_guard<std::mutex> l(mu);
          order.push_back(label);
          return box(0);
        },
        q.priority));
  }
  gate.release(1);  // one slot
  finish(tasks);
  EXPECT_EQ(order, (std::vector<std::string>{"8a", "5a", "5b", "2a", "2b", "0a", "0b"}));
  gate.release(n - 1);
  finish(blockers);
}

// A burst of tasks queued while one worker idles: the idle worker covers only
// the first, so workers are added for the others up to the allowed count.
// Each task waits until all of them run at once.
TEST_F(TaskManagerTest, BurstOfTasksUsesEveryAllowedSlot) {
  Obj warm = spawn([] { return box(0); }, 0);
  tarn_task_get(warm);
  tarn_dec_ref(warm);
  barrier();  // the worker is back in its loop, idle

  const std::uint32_t n = allowed();
  std::latch together(n);
  std::vector<Obj> tasks;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto* exec = new TaskExecData;
    exec->priority = 3;
    exec->closure = body_closure(body([&together] {
      together.arrive_and_wait();
      return box(0);
    }));
    tarn_mark_mt(exec->closure);
    tasks.push_back(raw_task(exec));
  }
  {
    // Queued in one hold of the lock: no worker can wake in between.
    TaskManager::Lock held = m_->lock();
    for (Obj t : tasks) m_->enqueue_core(t, held);
  }
  finish(tasks);
}

// A pooled task that waits gives its slot to another worker meanwhile, so a
// task queued behind it can produce what it waits for.
TEST_F(TaskManagerTest, WaitingPooledTaskFreesItsSlot) {
  const std::uint32_t n = allowed();
  std::counting_semaphore<> gate(0);
  std::vector<Obj> blockers = occupy_workers(n - 1, gate);

  Obj promise = promise_new();
  Obj pt = promise_task(promise);
  std::latch waiting(1);
  Obj w = spawn(
      [&] {
        waiting.count_down();
        return box(unbox(tarn_task_get(pt)) + 1);
      },
      4);
  waiting.wait();
  // Every slot is taken now; only the waiting task's freed slot can run this.
  Obj x = spawn(
      [&] {
        promise_resolve(promise, box(41));
        return box(0);
      },
      4);
  EXPECT_EQ(tarn_task_get(w), box(42));
  EXPECT_EQ(allowed(), n);  // the raise is undone after the wait
  tarn_task_get(x);
  tarn_dec_ref(x);
  tarn_dec_ref(w);
  tarn_dec_ref(promise);
  gate.release(n - 1);
  finish(blockers);
}

// A synchronous task that waits reports the Tarn panic and then waits all the
// same.
TEST_F(TaskManagerTest, WaitFromASyncTaskReportsAPanicAndGoesOn) {
  ScopedEnv bt("TARN_BACKTRACE", "0");
  static std::vector<std::string>* written;
  static std::latch* panicked;
  std::vector<std::string> lines;
  std::latch reported(1);
  written = &lines;
  panicked = &reported;
  install_panic_line_writer([](std::string_view text) {
    written->emplace_back(text);
    panicked->count_down();
  });

  Obj promise = promise_new();
  Obj pt = promise_task(promise);
  // Resolves once the panic is out; the waiter holds the lock until it waits.
  std::thread resolver([&] {
    reported.wait();
    resolve_task(pt, box(9));
  });
  Obj t = spawn([&] { return box(unbox(tarn_task_get(pt)) + 1); }, kTaskPrioritySync);
  resolver.join();
  install_panic_line_writer(nullptr);
  EXPECT_EQ(task_value(t), box(10));
  EXPECT_EQ(lines, std::vector<std::string>{"`Task.get` called from a `(sync := true)` task"});
  tarn_dec_ref(t);
  tarn_dec_ref(promise);
}

// B waits for A as a dependent, then continues with A's value.
TEST_F(TaskManagerTest, DependentContinuesWithTheValueOfTheTaskItWaitedFor) {
  std::latch a_go(1);
  Obj a = spawn(
      [&] {
        a_go.wait();
        return box(20);
      },
      1);
  Then* plus_one = then([](Obj v) { return box(unbox(v) + 1); });
  // Synchronous, so it has re-armed itself by the time spawn returns.
  tarn_inc_ref(a);
  Obj b = spawn([&] { return task_continue_after(a, then_closure(plus_one)); }, kTaskPrioritySync);
  {
    TaskManager::Lock held = m_->lock();
    EXPECT_EQ(task_value(b), kEmptyObj);
    EXPECT_EQ(task_exec(a)->first_dependent, b);
  }
  a_go.count_down();
  EXPECT_EQ(tarn_task_get(b), box(21));
  EXPECT_EQ(tarn_task_get(a), box(20));

  // Waiting for a task that has finished queues the dependent at once.
  tarn_inc_ref(a);
  Obj c = spawn([&] { return task_continue_after(a, then_closure(plus_one)); }, 6);
  EXPECT_EQ(tarn_task_get(c), box(21));
  for (Obj t : {a, b, c}) tarn_dec_ref(t);
}

TEST_F(TaskManagerTest, CancellationIsVisibleAndPassesToDependents) {
  std::latch a_go(1);
  bool a_saw_cancel = false;
  Obj a = spawn(
      [&] {
        a_go.wait();
        a_saw_cancel = task_is_canceled(current_task());
        return box(1);
      },
      2);
  Obj d = spawn([] { return box(2); }, kTaskPrioritySync);  // never canceled

  std::vector<bool> dependent_saw;
  std::mutex mu;
  Then* record = then([&](Obj v) {
    std::lock_guard<std::mutex> l(mu);
    dependent_saw.push_back(task_is_canceled(current_task()));
    return v;
  });
  tarn_inc_ref(a);
  Obj b1 = spawn([&] { return task_continue_after(a, then_closure(record)); }, kTaskPrioritySync);
  tarn_inc_ref(a);
  Obj b2 = spawn([&] { return task_continue_after(a, then_closure(record)); }, kTaskPrioritySync);
  tarn_inc_ref(d);
  Obj c = spawn([&] { return task_continue_after(d, then_closure(record)); }, kTaskPrioritySync);
  EXPECT_EQ(dependent_saw, std::vector<bool>{false});  // c ran at once

  EXPECT_FALSE(task_is_canceled(a));
  task_request_cancel(a);
  EXPECT_TRUE(task_is_canceled(a));
  a_go.count_down();
  EXPECT_EQ(tarn_task_get(b1), box(1));
  EXPECT_EQ(tarn_task_get(b2), box(1));
  EXPECT_TRUE(a_saw_cancel);
  EXPECT_EQ(dependent_saw, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE(task_is_canceled(a));  // finished
  for (Obj t : {a, b1, b2, c, d}) tarn_dec_ref(t);
}

// Dropped while queued: its closure goes at once, the worker that meets the
// task frees it without running it.
TEST_F(TaskManagerTest, TaskDroppedWhileQueuedIsFreedByTheWorkerThatMeetsIt) {
  const std::uint32_t n = allowed();
  std::counting_semaphore<> gate(0);
  std::vector<Obj> blockers = occupy_workers(n, gate);

  ExternalProbe probe;
  bool ran = false;
  Obj t = spawn(
      [&] {
        ran = true;
        return box(0);
      },
      7, false, make_probe(&probe));
  Obj marker = spawn([] { return box(0); }, 7);
  tarn_dec_ref(t);
  EXPECT_EQ(probe.finalized, 1);  // the closure and what it held are gone

  gate.release(n);
  // The marker queued behind t runs after t has been taken and freed.
  tarn_task_get(marker);
  tarn_dec_ref(marker);
  finish(blockers);
  EXPECT_FALSE(ran);
}

// Dropped while running: the thread that runs it frees it, and its result,
// when the closure returns.
TEST_F(TaskManagerTest, TaskDroppedWhileRunningIsFreedByItsThread) {
  const std::int64_t live = live_object_count();
  std::latch started(1), go(1);
  Obj t = spawn(
      [&] {
        started.count_down();
        go.wait();
        return make_leaf();
      },
      kTaskPriorityDedicated);
  started.wait();
  tarn_dec_ref(t);
  {
    TaskManager::Lock held = m_->lock();
    EXPECT_TRUE(task_exec(t)->deleted);
    EXPECT_TRUE(task_exec(t)->canceled);
  }
  go.count_down();
  m_->wait_dedicated_idle();
  EXPECT_EQ(live_object_count(), live);
}

// A task deleted while it runs may still re-arm itself before it returns: the
// new closure, and its reference to the task it would wait for, are released
// with the task.
TEST_F(TaskManagerTest, TaskDeletedWhileRunningDropsTheClosureItReArms) {
  Obj promise = promise_new();
  Obj pt = promise_task(promise);
  std::latch started(1), go(1);
  Then* never = then([](Obj v) { return v; });
  Obj t = spawn(
      [&] {
        started.count_down();
        go.wait();
        tarn_inc_ref(pt);
        return task_continue_after(pt, then_closure(never));
      },
      kTaskPriorityDedicated);
  started.wait();
  tarn_dec_ref(t);
  go.count_down();
  m_->wait_dedicated_idle();
  EXPECT_EQ(ref_count(pt), -1);  // the promise's reference only
  EXPECT_EQ(task_exec(pt)->first_dependent, kEmptyObj);
  tarn_dec_ref(promise);
}

// keep_alive: the task holds itself until it finishes, so it runs to its end
// even though its owner let go right after spawning it.
TEST_F(TaskManagerTest, KeepAliveTaskOutlivesItsOwner) {
  const std::int64_t live = live_object_count();
  std::latch go(1);
  bool ran = false;
  Obj t = spawn(
      [&] {
        go.wait();
        ran = true;
        return make_leaf();
      },
      kTaskPriorityDedicated, /*keep_alive=*/true);
  EXPECT_EQ(ref_count(t), -2);
  tarn_dec_ref(t);
  go.count_down();
  m_->wait_dedicated_idle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(live_object_count(), live);
}

// Dropped while waiting as a dependent: its closure (and so its reference to
// the task waited for) goes at once; that task frees it when it finishes.
TEST_F(TaskManagerTest, DependentDroppedWhileWaitingIsFreedByTheTaskItWaitsFor) {
  std::latch a_go(1);
  Obj a = spawn(
      [&] {
        a_go.wait();
        return box(3);
      },
      1);
  bool continued = false;
  Then* mark = then([&](Obj v) {
    continued = true;
    return v;
  });
  tarn_inc_ref(a);
  Obj b = spawn([&] { return task_continue_after(a, then_closure(mark)); }, kTaskPrioritySync);
  EXPECT_EQ(ref_count(a), -2);
  tarn_dec_ref(b);
  EXPECT_EQ(ref_count(a), -1);
  a_go.count_down();
  EXPECT_EQ(tarn_task_get(a), box(3));
  barrier();  // a's dependents are handled under the lock
  EXPECT_FALSE(continued);
  tarn_dec_ref(a);
}

TEST_F(TaskManagerTest, ReleasedPromiseResolvesItsTaskWithBoxedZero) {
  Obj promise = promise_new();
  Obj pt = promise_task(promise);
  tarn_inc_ref(pt);
  // A dependent of the promise's task runs when the promise goes.
  Then* plus_one = then([](Obj v) { return box(unbox(v) + 1); });
  tarn_inc_ref(pt);
  Obj b = spawn([&] { return task_continue_after(pt, then_closure(plus_one)); }, kTaskPrioritySync);
  EXPECT_EQ(task_value(b), kEmptyObj);
  tarn_dec_ref(promise);
  EXPECT_EQ(task_value(pt), box(0));
  EXPECT_EQ(task_value(b), box(1));  // ran at once, synchronously

  // A promise resolved before its release keeps its value.
  Obj p2 = promise_new();
  Obj pt2 = promise_task(p2);
  tarn_inc_ref(pt2);
  Obj value = make_leaf();
  promise_resolve(p2, value);
  promise_resolve(p2, make_leaf());  // ignored and released
  tarn_dec_ref(p2);
  EXPECT_EQ(tarn_task_get(pt2), value);
  EXPECT_EQ(ref_count(value), -1);
  for (Obj t : {pt, b, pt2}) tarn_dec_ref(t);
}

// ---- Fatal texts and runs in a process of their own ----

class TaskManagerDeathTest : public TaskManagerTest {};

constexpr const char* kPanic = "^INTERNAL PANIC: ";

std::string panic_line(const std::string& message) { return kPanic + message + "\n$"; }

TEST_F(TaskManagerDeathTest, AlreadyRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(init_task_manager_using(1), ::testing::ExitedWithCode(1),
              panic_line("the Tarn task manager is already running"));
}

TEST_F(TaskManagerDeathTest, PoisonedState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        try {
          TaskManager::Lock held = m_->lock();
          throw std::runtime_error("failed while holding the lock");
        } catch (const std::runtime_error&) {
        }
        m_->lock();
      },
      ::testing::ExitedWithCode(1), panic_line("the Tarn task manager's state is poisoned"));
}

TEST_F(TaskManagerDeathTest, TasksWithoutExecutionData) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TaskManager::Lock held = m_->lock();
        m_->enqueue_core(raw_task(nullptr, box(0)), held);
      },
      ::testing::ExitedWithCode(1), panic_line("enqueued task has no execution data"));
  EXPECT_EXIT(
      {
        TaskManager::Lock held = m_->lock();
        m_->run_task(raw_task(nullptr, box(0)), held);
      },
      ::testing::ExitedWithCode(1), panic_line("running a task without execution data"));
  // Nothing will ever give it a value: the wait ends instead of hanging.
  EXPECT_EXIT(tarn_task_get(raw_task(nullptr)), ::testing::ExitedWithCode(1),
              panic_line("waited task has no value"));
}

TEST_F(TaskManagerDeathTest, EmptyQueueAtTheHighestPriority) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          TaskManager::Lock held = m_->lock();
          m_->state(held).queued = 1;  // claims a task that no queue holds
          m_->spawn_worker(held);
          m_->work_available.notify_all();
        }
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(1), panic_line("task queue is empty"));
}

TEST_F(TaskManagerDeathTest, LiveDependentOfADeactivatedTask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Obj b = raw_task(new TaskExecData);
        auto* a_exec = new TaskExecData;
        a_exec->first_dependent = b;
        tarn_dec_ref(raw_task(a_exec));
      },
      ::testing::ExitedWithCode(1), panic_line("a dependent of a deactivated task is still alive"));
}

TEST_F(TaskManagerDeathTest, ThreadsThatCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 2^52 KiB of stack: no such mapping can be made.
  EXPECT_EXIT(
      {
        ::setenv("TARN_STACK_SIZE_KB", "4503599627370496", 1);
        spawn([] { return box(0); }, 0);
      },
      ::testing::ExitedWithCode(1),
      std::string(kPanic) + "cannot start a task worker thread: .+\n$");
  EXPECT_EXIT(
      {
        ::setenv("TARN_STACK_SIZE_KB", "4503599627370496", 1);
        spawn([] { return box(0); }, kTaskPriorityDedicated);
      },
      ::testing::ExitedWithCode(1),
      std::string(kPanic) + "cannot start a dedicated task thread: .+\n$");
}

// Suites whose processes start the manager (or not) themselves.
class FreshTaskManagerDeathTest : public testing::RuntimeTest {};

// Runs checks in a process of its own; exit status 0 means they held.
#define EXPECT_IN_FRESH_PROCESS(statement)         \
  EXPECT_EXIT(                                     \
      {                                            \
        ::setenv("TARN_STACK_SIZE_KB", "4096", 1); \
        ::unsetenv("TARN_ABORT_ON_PANIC");         \
        statement;                                 \
        ::_exit(0);                                \
      },                                           \
      ::testing::ExitedWithCode(0), "")

void check(bool ok, int code) {
  if (!ok) ::_exit(code);
}

std::uint32_t allowed_after_start() {
  ensure_task_manager();
  TaskManager* m = task_manager();
  if (m == nullptr) return 0;
  TaskManager::Lock held = m->lock();
  return m->state(held).allowed_workers;
}

TEST_F(FreshTaskManagerDeathTest, ThreadCountFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_FRESH_PROCESS({
    ::setenv("TARN_NUM_THREADS", " +12ab", 1);
    check(allowed_after_start() == 12, 2);
  });
  EXPECT_IN_FRESH_PROCESS({
    ::unsetenv("TARN_NUM_THREADS");
    unsigned hw = std::thread::hardware_concurrency();
    check(allowed_after_start() == (hw != 0 ? hw : 1), 2);
  });
  for (const char* none : {"0", "no digits"}) {
    EXPECT_IN_FRESH_PROCESS({
      ::setenv("TARN_NUM_THREADS", none, 1);
      ensure_task_manager();
      check(task_manager() == nullptr, 2);
    });
  }
}

TEST_F(FreshTaskManagerDeathTest, WithoutAManagerUnfinishedTasksCannotBeAwaited) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TARN_NUM_THREADS", "0", 1);
        ::unsetenv("TARN_ABORT_ON_PANIC");
        tarn_task_get(promise_task(promise_new()));
      },
      ::testing::ExitedWithCode(1), panic_line("the Tarn task manager is not running"));
  EXPECT_EXIT(
      {
        ::setenv("TARN_NUM_THREADS", "0", 1);
        ::unsetenv("TARN_ABORT_ON_PANIC");
        task_spawn(body_closure(nullptr), 0);
      },
      ::testing::ExitedWithCode(1), panic_line("the Tarn task manager is not running"));
}

// Without a manager, promises still resolve and tasks are still freed.
TEST_F(FreshTaskManagerDeathTest, WithoutAManagerTasksAreResolvedAndFreedInPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_IN_FRESH_PROCESS({
    ::setenv("TARN_NUM_THREADS", "0", 1);
    const std::int64_t live = live_object_count();
    Obj p = promise_new();
    Obj pt = promise_task(p);
    tarn_inc_ref(pt);
    tarn_dec_ref(p);
    check(tarn_task_get(pt) == box(0), 2);
    tarn_dec_ref(pt);
    check(live_object_count() == live, 3);

    // An unfinished task: its closure is released and a deleted dependent
    // freed along with it.
    ExternalProbe probe;
    auto* dep = new TaskExecData;
    dep->deleted = true;
    auto* exec = new TaskExecData;
    exec->closure = make_probe(&probe);
    exec->first_dependent = raw_task(dep);
    tarn_dec_ref(raw_task(exec));
    check(probe.finalized == 1, 4);
    check(live_object_count() == live, 5);
  });
  EXPECT_EXIT(
      {
        ::setenv("TARN_NUM_THREADS", "0", 1);
        ::unsetenv("TARN_ABORT_ON_PANIC");
        ensure_task_manager();
        auto* exec = new TaskExecData;
        exec->first_dependent = raw_task(new TaskExecData);
        tarn_dec_ref(raw_task(exec));
      },
      ::testing::ExitedWithCode(1), panic_line("a dependent of a deactivated task is still alive"));
}

}  // namespace
}  // namespace formal::runtime
