// Creating Tarn tasks and promises.
//
// No compiled definition of this system creates tasks or promises; these
// entry points exist for the task manager's tests and for future definitions
// that do. They follow the task manager's contracts (task_manager.h).
//
// Task objects are multi-threaded from birth. Every function may be called
// from any thread; the closures and values handed over are marked
// multi-threaded here, so they must not be shared single-threaded with the
// caller afterwards.
#pragma once

#include <cstdint>

#include "formal/runtime/object.h"

namespace formal::runtime {

// A new task (owned by the caller) that applies closure (owned) to box(0)
// at the given priority: 0..8 pooled, 9 and above on a dedicated thread,
// kTaskPrioritySync at once on this thread (before this returns). With
// keep_alive the task holds a reference to itself until it finishes, so it
// runs to its end even when every other owner lets go. Starts the task
// manager if needed; without one (0 threads configured) it is the internal
// error "the Tarn task manager is not running".
Obj task_spawn(Obj closure, std::uint32_t priority, bool keep_alive = false);

// A new promise (count 1) and its task, which gets its value only through
// promise_resolve or when the promise is released (box(0)). Needs no
// running manager.
Obj promise_new();
// The promise's task (borrowed).
Obj promise_task(Obj promise);
// Gives the promise's task value (owned) unless it already has one.
void promise_resolve(Obj promise, Obj value);

// Called by the closure of a running task: re-arms the task so that, once
// waited (owned) has finished, it continues with then (owned), applied to
// waited's value; the task's result is then's result. Returns kEmptyObj,
// which the closure must return as its own result.
Obj task_continue_after(Obj waited, Obj then);

// Asks the task (borrowed) to cancel: a flag that the task's code may test
// and that its dependents inherit when it finishes. A finished task ignores it.
void task_request_cancel(Obj task);

// True when the task (borrowed) has not finished and was asked to cancel.
bool task_is_canceled(Obj task);

}  // namespace formal::runtime
