#include "formal/runtime/task_manager.h"

#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "formal/runtime/closure.h"
#include "formal/runtime/internal_panic.h"
#include "formal/runtime/panic.h"
#include "formal/runtime/task_config.h"
#include "formal/runtime/task_hooks.h"
#include "platform/thread_name.h"

namespace formal::runtime {
namespace {

std::atomic<TaskManager*> MANAGER{nullptr};

thread_local Obj CURRENT_TASK = kEmptyObj;

std::atomic_ref<void*> exec_slot(Obj task) {
  return std::atomic_ref<void*>(as<TaskObject>(task)->exec_data);
}

// Takes the execution data away from the task (atomic swap to empty).
TaskExecData* detach_exec(Obj task) {
  return static_cast<TaskExecData*>(exec_slot(task).exchange(nullptr, std::memory_order_acq_rel));
}

void publish_value(Obj task, Obj value) {
  slot_ref(as<TaskObject>(task)->value).store(value, std::memory_order_release);
}

// Frees a task that nobody will run or wait for any more.
void free_task(Obj task, TaskExecData* exec) {
  delete exec;
  tarn_free_object(task);
}

// The dependents of a task that is being freed or resolved without a
// manager: none of them may still be alive, since each holds a reference
// to the task it waits for.
void free_deleted_dependents(Obj dependent) {
  while (dependent != kEmptyObj) {
    TaskExecData* exec = task_exec(dependent);
    if (exec == nullptr || !exec->deleted) {
      tarn_internal_panic("a dependent of a deactivated task is still alive");
    }
    Obj next = exec->next_dependent;
    free_task(dependent, exec);
    dependent = next;
  }
}

void release_if_object(Obj o) {
  if (o != kEmptyObj) tarn_dec_ref(o);
}

// Starts a thread with the configured stack size; 0 or an error number.
int start_thread(void* (*body)(void*), void* arg, bool detached, pthread_t* out) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(thread_stack_size()));
  if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) rc = pthread_create(out, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

[[noreturn]] void thread_start_failed(const char* what, int error) {
  tarn_internal_panic(std::string(what) + std::system_category().message(error));
}

struct DedicatedStart {
  TaskManager* manager;
  Obj task;
};

}  // namespace

// ---- Task object access ----

TaskExecData* task_exec(Obj task) {
  return static_cast<TaskExecData*>(exec_slot(task).load(std::memory_order_acquire));
}

Obj task_value(Obj task) {
  return slot_ref(as<TaskObject>(task)->value).load(std::memory_order_acquire);
}

Obj current_task() { return CURRENT_TASK; }

// ---- Lock ----

TaskManager::Lock::Lock(TaskManager& m)
    : manager_(m), hold_(m.mutex_), exceptions_at_hold_(std::uncaught_exceptions()) {
  if (manager_.poisoned_) tarn_internal_panic("the Tarn task manager's state is poisoned");
}

TaskManager::Lock::~Lock() {
  if (hold_.owns_lock() && std::uncaught_exceptions() > exceptions_at_hold_) {
    manager_.poisoned_ = true;
  }
}

void TaskManager::Lock::unlock() { hold_.unlock(); }

void TaskManager::Lock::lock() {
  hold_.lock();
  exceptions_at_hold_ = std::uncaught_exceptions();
  if (manager_.poisoned_) tarn_internal_panic("the Tarn task manager's state is poisoned");
}

TaskManager::Lock TaskManager::lock() { return Lock(*this); }

void TaskManager::wait(std::condition_variable& condition, Lock& held) {
  condition.wait(held.hold_);
  if (poisoned_) tarn_internal_panic("the Tarn task manager's state is poisoned");
}

// ---- Manager ----

TaskManager::TaskManager(std::uint32_t allowed_workers) {
  state_.allowed_workers = allowed_workers;
}

void TaskManager::enqueue_core(Obj task, Lock& held) {
  TaskExecData* exec = task_exec(task);
  if (exec == nullptr) tarn_internal_panic("enqueued task has no execution data");
  const std::uint32_t p = exec->priority;
  if (p == kTaskPrioritySync) {
    run_task(task, held);
    return;
  }
  if (p <= kTaskPriorityMaxPooled) {
    if (p > state_.highest_priority) state_.highest_priority = p;
    state_.queues[p].push_back(task);
    ++state_.queued;
    // Idle workers that were woken for earlier tasks may not have taken them
    // yet: a new worker is needed whenever the idle ones cannot cover every
    // queued task, not only when none is idle.
    if (state_.queued > state_.idle_workers && state_.workers.size() < state_.allowed_workers) {
      spawn_worker(held);
    } else {
      work_available.notify_one();
    }
    return;
  }
  ++state_.dedicated_workers;
  spawn_dedicated_worker(task, held);
}

void TaskManager::spawn_worker(Lock& held) {
  if (state_.shutting_down) return;
  pthread_t thread;
  int rc = start_thread(
      [](void* m) -> void* {
        static_cast<TaskManager*>(m)->worker_loop();
        return nullptr;
      },
      this, /*detached=*/false, &thread);
  if (rc != 0) thread_start_failed("cannot start a task worker thread: ", rc);
  state_.workers.push_back(thread);
}

void TaskManager::spawn_dedicated_worker(Obj task, Lock& held) {
  auto* start = new DedicatedStart{this, task};
  pthread_t thread;
  int rc = start_thread(
      [](void* arg) -> void* {
        DedicatedStart s = *static_cast<DedicatedStart*>(arg);
        delete static_cast<DedicatedStart*>(arg);
        s.manager->dedicated_body(s.task);
        return nullptr;
      },
      start, /*detached=*/true, &thread);
  if (rc != 0) {
    delete start;
    thread_start_failed("cannot start a dedicated task thread: ", rc);
  }
}

void TaskManager::dedicated_body(Obj task) {
  platform::set_current_thread_name("tarn-dedicated-task");
  Lock held = lock();
  run_task(task, held);
  --state_.dedicated_workers;
  dedicated_finished.notify_all();
}

void TaskManager::wait_dedicated_idle() {
  Lock held = lock();
  while (state_.dedicated_workers != 0) wait(dedicated_finished, held);
}

void TaskManager::worker_loop() {
  platform::set_current_thread_name("tarn-task-worker");
  Lock held = lock();
  ++state_.idle_workers;
  for (;;) {
    if (state_.queued == 0) {
      if (state_.shutting_down) {
        --state_.idle_workers;
        return;
      }
      wait(work_available, held);
      continue;
    }
    // Workers running tasks are not idle: this bounds the tasks running at
    // once by the allowed count.
    if (!state_.shutting_down &&
        state_.workers.size() - state_.idle_workers >= state_.allowed_workers) {
      wait(work_available, held);
      continue;
    }
    std::deque<Obj>& queue = state_.queues[state_.highest_priority];
    if (queue.empty()) tarn_internal_panic("task queue is empty");
    Obj task = queue.front();
    queue.pop_front();
    --state_.queued;
    if (queue.empty()) {
      std::uint32_t p = state_.highest_priority;
      while (p > 0 && state_.queues[p].empty()) --p;
      state_.highest_priority = p;
    }
    --state_.idle_workers;
    run_task(task, held);
    ++state_.idle_workers;
  }
}

void TaskManager::run_task(Obj task, Lock& held) {
  TaskExecData* exec = task_exec(task);
  if (exec == nullptr) tarn_internal_panic("running a task without execution data");
  if (exec->deleted) {
    free_task(task, exec);
    return;
  }
  Obj closure = exec->closure;
  exec->closure = kEmptyObj;
  if (closure == kEmptyObj) tarn_internal_panic_unreachable();
  held.unlock();

  const Obj outer = CURRENT_TASK;
  CURRENT_TASK = task;
  Obj r = tarn_apply_n(closure, std::array<Obj, 1>{box(0)}.data(), 1);
  if (r != kEmptyObj && exec->keep_alive) tarn_dec_ref(task);
  // Marking may wait for tasks inside the value, so it happens before the
  // lock is taken; resolve_core then finds the value already marked.
  if (r != kEmptyObj) tarn_mark_mt(r);

  held.lock();
  CURRENT_TASK = outer;
  if (exec->deleted) {
    // A closure re-armed after the task was deleted is dropped as well.
    Obj rearmed = exec->closure;
    held.unlock();
    release_if_object(r);
    release_if_object(rearmed);
    free_task(task, exec);
    held.lock();
    return;
  }
  if (r != kEmptyObj) {
    resolve_core(task, r, held);
    return;
  }
  // The closure re-armed the task: its new closure waits for the task in
  // its first fixed argument. The dependency is recorded without letting the
  // lock go: in a gap, the task could be deleted and the re-armed closure,
  // the only owner of the task waited for, released.
  if (exec->closure == kEmptyObj || as<ClosureObject>(exec->closure)->num_fixed == 0) {
    tarn_internal_panic_unreachable();
  }
  add_dep_locked(closure_fixed(exec->closure)[0], task, held);
}

void TaskManager::resolve_core(Obj task, Obj value, Lock& held) {
  tarn_mark_mt(value);
  publish_value(task, value);
  TaskExecData* exec = detach_exec(task);
  Obj dependent = exec->first_dependent;
  exec->first_dependent = kEmptyObj;
  while (dependent != kEmptyObj) {
    TaskExecData* dep = task_exec(dependent);
    Obj next = dep->next_dependent;
    if (exec->canceled) dep->canceled = true;
    dep->next_dependent = kEmptyObj;
    if (dep->deleted) {
      free_task(dependent, dep);
    } else {
      enqueue_core(dependent, held);
    }
    dependent = next;
  }
  delete exec;
  task_finished.notify_all();
}

void TaskManager::add_dep(Obj waited, Obj waiting) {
  Lock held = lock();
  add_dep_locked(waited, waiting, held);
}

void TaskManager::add_dep_locked(Obj waited, Obj waiting, Lock& held) {
  if (task_value(waited) != kEmptyObj) {
    enqueue_core(waiting, held);
    return;
  }
  TaskExecData* exec = task_exec(waited);
  task_exec(waiting)->next_dependent = exec->first_dependent;
  exec->first_dependent = waiting;
}

// ---- Start ----

TaskManager* task_manager() { return MANAGER.load(std::memory_order_acquire); }

void install_task_manager_hooks() {
  install_task_hooks({deactivate_task, resolve_task, tarn_task_get});
}

void init_task_manager_using(std::uint64_t n) {
  if (task_manager() != nullptr) tarn_internal_panic("the Tarn task manager is already running");
  install_task_manager_hooks();
  auto allowed = static_cast<std::uint32_t>(n);
  if (allowed == 0) return;
  MANAGER.store(new TaskManager(allowed), std::memory_order_release);
}

void init_task_manager() { init_task_manager_using(configured_thread_count()); }

void ensure_task_manager() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_task_manager_hooks();
    if (task_manager() == nullptr) init_task_manager();
  });
}

// ---- Entry points ----

Obj tarn_task_get(Obj task) {
  Obj v = task_value(task);
  if (v != kEmptyObj) return v;
  TaskManager* m = task_manager();
  if (m == nullptr) tarn_internal_panic("the Tarn task manager is not running");
  TaskManager::Lock held = m->lock();
  v = task_value(task);
  if (v != kEmptyObj) return v;

  TaskManager::State& st = m->state_;
  bool raised = false;
  if (CURRENT_TASK != kEmptyObj) {
    const std::uint32_t p = task_exec(CURRENT_TASK)->priority;
    if (p == kTaskPrioritySync) {
      tarn_panic("`Task.get` called from a `(sync := true)` task");
    } else if (p <= kTaskPriorityMaxPooled) {
      // The waiting worker gives its slot to another one meanwhile.
      ++st.allowed_workers;
      raised = true;
      if (st.idle_workers > 0 && st.idle_workers >= st.queued) {
        m->work_available.notify_one();
      } else {
        m->spawn_worker(held);
      }
    }
  }
  // A task without execution data and without a value will never get one:
  // stop waiting rather than wait forever.
  while (task_value(task) == kEmptyObj && task_exec(task) != nullptr) {
    m->wait(m->task_finished, held);
  }
  if (raised) --st.allowed_workers;
  held.unlock();
  v = task_value(task);
  if (v == kEmptyObj) tarn_internal_panic("waited task has no value");
  return v;
}

void resolve_task(Obj task, Obj value) {
  if (task_value(task) != kEmptyObj) {
    tarn_dec_ref(value);
    return;
  }
  TaskManager* m = task_manager();
  if (m != nullptr) {
    // Marked before the lock: marking may wait for tasks inside the value.
    tarn_mark_mt(value);
    TaskManager::Lock held = m->lock();
    if (task_value(task) != kEmptyObj) {
      held.unlock();
      tarn_dec_ref(value);
      return;
    }
    m->resolve_core(task, value, held);
    return;
  }
  tarn_mark_mt(value);
  publish_value(task, value);
  TaskExecData* exec = detach_exec(task);
  if (exec == nullptr) return;
  Obj dependents = exec->first_dependent;
  delete exec;
  free_deleted_dependents(dependents);
}

void deactivate_task(Obj task) {
  TaskManager* m = task_manager();
  if (m == nullptr) {
    Obj v = task_value(task);
    TaskExecData* exec = detach_exec(task);
    if (v != kEmptyObj) {
      tarn_dec_ref(v);
    } else if (exec != nullptr) {
      Obj closure = exec->closure;
      Obj dependents = exec->first_dependent;
      exec->closure = exec->first_dependent = kEmptyObj;
      free_deleted_dependents(dependents);
      release_if_object(closure);
    }
    free_task(task, exec);
    return;
  }

  TaskManager::Lock held = m->lock();
  Obj v = task_value(task);
  if (v != kEmptyObj) {
    held.unlock();
    tarn_dec_ref(v);
    free_task(task, detach_exec(task));
    return;
  }
  TaskExecData* exec = task_exec(task);
  if (exec == nullptr) {
    // Neither value nor execution data: nobody else can reach it.
    held.unlock();
    tarn_free_object(task);
    return;
  }
  Obj closure = exec->closure;
  Obj dependents = exec->first_dependent;
  exec->closure = exec->first_dependent = kEmptyObj;
  exec->deleted = true;
  exec->canceled = true;
  held.unlock();
  free_deleted_dependents(dependents);
  release_if_object(closure);
  // A barrier: whoever still held the lock while the task was being
  // deleted has let it go.
  held.lock();
}

}  // namespace formal::runtime
