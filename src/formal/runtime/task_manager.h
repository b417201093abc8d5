// The Tarn task manager: one per process, started once by
// ensure_task_manager() and never shut down or freed.
//
// It runs Tarn tasks (kind 252): a lazily grown pool of worker threads
// ("tarn-task-worker") fed from nine first-in-first-out queues, highest
// priority first; dedicated threads ("tarn-dedicated-task") for tasks of
// priority 9 and above; synchronous runs on the enqueuing thread for priority
// kTaskPrioritySync. A task applies its closure to box(0); a finished task
// publishes its value (marked multi-threaded) and queues the tasks that
// waited for it. A task whose last reference goes before it finishes is
// marked deleted and freed by whichever holder meets it next (its queue, the
// thread running it, or the task it waits for).
//
// Task objects are always multi-threaded (negative counts): the thread that
// created one, the threads that run it and the threads that wait for it all
// hold references.
//
// Entry points for the object layer (installed as its TaskHooks by
// ensure_task_manager): deactivate_task, resolve_task, tarn_task_get. Tasks
// are created through task_spawn.h. Failures are fatal internal panics with
// fixed texts; the one Tarn-level report is the panic
// "`Task.get` called from a `(sync := true)` task", after which the wait
// goes on.
#pragma once

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "common/thread_annotations.h"
#include "formal/runtime/object.h"

namespace formal::runtime {

// Priorities 0..kTaskPriorityMaxPooled are pooled; from kTaskPriorityDedicated
// up a task gets a thread of its own; kTaskPrioritySync runs at once on the
// thread that enqueues it.
inline constexpr std::uint32_t kTaskPriorityMaxPooled = 8;
inline constexpr std::uint32_t kTaskPriorityDedicated = 9;
inline constexpr std::uint32_t kTaskPrioritySync = 0xFFFFFFFF;
inline constexpr std::size_t kTaskQueueCount = kTaskPriorityMaxPooled + 1;

// The execution data of an unfinished task, owned by the task manager and
// freed when the task finishes or is freed. Every field is read and written
// under the manager's lock (without a manager, by the only thread involved).
struct TaskExecData {
  Obj closure = kEmptyObj;          // applied to box(0); empty once taken
  Obj first_dependent = kEmptyObj;  // head of the tasks waiting for this one
  Obj next_dependent = kEmptyObj;   // link in the list of the task waited for
  std::uint32_t priority = 0;
  bool canceled = false;    // copied to the dependents when the task finishes
  bool keep_alive = false;  // the task holds a reference to itself while it runs
  bool deleted = false;     // lost its last reference before finishing
};

// The task's execution data (acquire load); null once the task has finished.
TaskExecData* task_exec(Obj task);
// The task's value (acquire load); kEmptyObj until it has finished.
Obj task_value(Obj task);

class TaskManager {
 public:
  // The manager's counters and queues.
  struct State {
    std::vector<pthread_t> workers;  // every pooled worker started, in start order
    std::array<std::deque<Obj>, kTaskQueueCount> queues;
    std::uint32_t idle_workers = 0;
    std::uint32_t allowed_workers = 0;
    std::uint32_t dedicated_workers = 0;
    std::uint32_t queued = 0;
    std::uint32_t highest_priority = 0;  // highest queue that may be non-empty
    bool shutting_down = false;          // never set: there is no shutdown
  };

  // One hold of the manager's mutex. A hold left by an exception poisons the
  // state: every later acquisition is the internal error
  // "the Tarn task manager's state is poisoned".
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();
    void unlock();
    void lock();

   private:
    friend class TaskManager;
    explicit Lock(TaskManager& m);
    TaskManager& manager_;
    std::unique_lock<std::mutex> hold_;
    int exceptions_at_hold_ = 0;
  };

  explicit TaskManager(std::uint32_t allowed_workers);
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  Lock lock();
  State& state(Lock& held) { return state_; }

  // The internal steps below are public for the tests; each is called with
  // the lock held and returns with it held (the lock may be released in
  // between), except add_dep, which takes it itself.
  //
  // add_dep(waited, waiting): waiting is queued at once when waited has
  // finished, otherwise pushed at the head of waited's dependents.
  void enqueue_core(Obj task, Lock& held);
  void run_task(Obj task, Lock& held);
  void resolve_core(Obj task, Obj value, Lock& held);
  void add_dep(Obj waited, Obj waiting);
  void add_dep_locked(Obj waited, Obj waiting, Lock& held);
  void spawn_worker(Lock& held);
  void spawn_dedicated_worker(Obj task, Lock& held);
  void wait(std::condition_variable& condition, Lock& held);

  // Waits, on the calling thread, until no dedicated thread is running.
  void wait_dedicated_idle();

  std::condition_variable work_available;
  std::condition_variable task_finished;
  std::condition_variable dedicated_finished;

 private:
  friend Obj tarn_task_get(Obj task);
  void worker_loop();
  void dedicated_body(Obj task);

  std::mutex mutex_;
  State state_ GUARDED_BY(mutex_);
  bool poisoned_ GUARDED_BY(mutex_) = false;
};

// The process's task manager (MANAGER), or null before it starts and when
// it was configured with 0 threads.
TaskManager* task_manager();

// Runs once per process: installs the task hooks of the object layer and,
// unless a manager already exists, init_task_manager(). Thread-safe.
void ensure_task_manager();

// Installs deactivate_task, resolve_task and tarn_task_get as the object
// layer's task hooks (ensure_task_manager does this).
void install_task_manager_hooks();

// Starts the manager with configured_thread_count() workers allowed.
void init_task_manager();

// Starts the manager with the low 32 bits of n allowed workers; 0 starts
// none. A manager that already exists is the internal error
// "the Tarn task manager is already running".
void init_task_manager_using(std::uint64_t n);

// The task's value (borrowed), waiting until the task has finished. Without
// a manager an unfinished task is the internal error
// "the Tarn task manager is not running". A pooled task that waits frees its
// worker slot for the duration of the wait.
Obj tarn_task_get(Obj task);

// Gives the task the value (owned) unless it already has one, in which case
// the value is released.
void resolve_task(Obj task, Obj value);

// The task object's last reference went: frees it now when it has finished,
// otherwise marks it deleted and canceled, releases its closure and leaves
// its memory to the holder that meets it next.
void deactivate_task(Obj task);

// The task that the calling thread is running, or kEmptyObj.
Obj current_task();

}  // namespace formal::runtime
