// The object layer's entries into the Tarn task manager.
//
// Releasing and marking task objects (kind 252) and promises (kind 244) need
// the task manager, which is built on top of this layer. The task manager
// registers its three operations here once, with install_task_hooks(), before
// it creates any task or promise; until then each entry ends the process with
// an internal panic that names the missing operation.
//
//   deactivate_task(task)       the task object's last reference went (called
//                               by the release walk instead of freeing it); the
//                               manager frees it now or leaves it to the thread
//                               that still holds it (tarn_free_object).
//   resolve_task(task, value)   gives the task value (owned) unless it already
//                               has one; a released promise resolves its task
//                               with box(0).
//   tarn_task_get(task)         the task's value (borrowed), waiting until the
//                               task has finished (used by marking).
//
// Thread-safety: installing is atomic; the entries may be called from any thread.
#pragma once

#include "formal/runtime/object.h"

namespace formal::runtime {

struct TaskHooks {
  void (*deactivate_task)(Obj task);
  void (*resolve_task)(Obj task, Obj value);
  Obj (*tarn_task_get)(Obj task);
};

// Replaces all three entries (null members restore the panicking default).
void install_task_hooks(const TaskHooks& hooks);

// The entries as currently installed.
void hook_deactivate_task(Obj task);
void hook_resolve_task(Obj task, Obj value);
Obj hook_tarn_task_get(Obj task);

}  // namespace formal::runtime
