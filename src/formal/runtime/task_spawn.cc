/*
 * Builds tasks and promises on top of the task manager and lets a running task replace its own
 * closure. A spawned task is allocated with its execution data and then enqueued under the
 * manager's lock, while a promise's task is never enqueued here and gets its value through
 * resolve_task. Re-arming and the cancel flag both go through with_exec, which works on the
 * execution data of an unfinished task.
 */
#include "formal/runtime/task_spawn.h"

#include <new>

#include "formal/runtime/closure.h"
#include "formal/runtime/internal_panic.h"
#include "formal/runtime/task_manager.h"

namespace formal::runtime {
namespace {

Obj alloc_task(Obj closure, std::uint32_t priority, bool keep_alive) {
  auto* exec = new (std::nothrow) TaskExecData;
  if (exec == nullptr) tarn_internal_panic_out_of_memory();
  exec->closure = closure;
  exec->priority = priority;
  exec->keep_alive = keep_alive;
  Obj task = tarn_alloc_object(sizeof(TaskObject));
  init_header(task, kTagTask, 0);
  as<TaskObject>(task)->value = kEmptyObj;
  as<TaskObject>(task)->exec_data = exec;
  // Negative counts mark the object multi-threaded: -1 is the caller's reference alone, -2 adds
  // the one the task holds to itself.
  set_ref_count(task, keep_alive ? -2 : -1);
  return task;
}

// The continuation of a re-armed task: waited has finished by the time the
// task runs again.
Obj continue_step(Obj waited, Obj then, Obj /*unit*/) {
  Obj value = tarn_task_get(waited);
  // The value is borrowed from waited, so it needs its own reference before waited is released,
  // which may free the task.
  tarn_inc_ref(value);
  tarn_dec_ref(waited);
  return tarn_apply_n(then, &value, 1);
}

// Runs f with the manager's lock held, or directly without a manager.
template <typename F>
void with_exec(Obj task, F f) {
  TaskManager* m = task_manager();
  if (m == nullptr) {
    // A finished task has no execution data, so f is skipped and the request has no effect.
    if (TaskExecData* exec = task_exec(task)) f(*exec);
    return;
  }
  TaskManager::Lock held = m->lock();
  if (TaskExecData* exec = task_exec(task)) f(*exec);
}

}  // namespace

Obj task_spawn(Obj closure, std::uint32_t priority, bool keep_alive) {
  ensure_task_manager();
  TaskManager* m = task_manager();
  if (m == nullptr) tarn_internal_panic("the Tarn task manager is not running");
  tarn_mark_mt(closure);
  Obj task = alloc_task(closure, priority, keep_alive);
  TaskManager::Lock held = m->lock();
  m->enqueue_core(task, held);
  return task;
}

Obj promise_new() {
  ensure_task_manager();
  Obj task = alloc_task(kEmptyObj, kTaskPriorityMaxPooled, false);
  Obj p = tarn_alloc_object(sizeof(PromiseObject));
  init_header(p, kTagPromise, 0);
  as<PromiseObject>(p)->task = task;
  return p;
}

Obj promise_task(Obj promise) { return as<PromiseObject>(promise)->task; }

void promise_resolve(Obj promise, Obj value) { resolve_task(promise_task(promise), value); }

Obj task_continue_after(Obj waited, Obj then) {
  Obj task = current_task();
  if (task == kEmptyObj) tarn_internal_panic_unreachable();
  // Arity 3 with 2 fixed arguments: the one still open takes the box(0) that the manager applies.
  Obj next = tarn_alloc_closure(reinterpret_cast<void*>(continue_step), 3, 2);
  closure_fixed(next)[0] = waited;
  closure_fixed(next)[1] = then;
  tarn_mark_mt(next);
  // The running closure was already taken out, so this slot is free for the continuation.
  with_exec(task, [&](TaskExecData& exec) { exec.closure = next; });
  return kEmptyObj;
}

void task_request_cancel(Obj task) {
  with_exec(task, [](TaskExecData& exec) { exec.canceled = true; });
}

bool task_is_canceled(Obj task) {
  bool canceled = false;
  with_exec(task, [&](TaskExecData& exec) { canceled = exec.canceled; });
  return canceled;
}

}  // namespace formal::runtime
