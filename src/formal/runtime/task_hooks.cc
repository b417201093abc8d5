/*
 * Forwards three task operations through atomic function pointers, so the object layer can call
 * the task manager without depending on it. The pointers start at stubs that panic, and
 * install_task_hooks swaps in the real functions. Each entry loads its pointer anew on every call,
 * so a later installation takes effect at once.
 */
#include "formal/runtime/task_hooks.h"

#include <atomic>

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {
namespace {

void missing_deactivate_task(Obj) {
  tarn_internal_panic("the Tarn task manager is not installed (deactivate_task)");
}
void missing_resolve_task(Obj, Obj) {
  tarn_internal_panic("the Tarn task manager is not installed (resolve_task)");
}
Obj missing_tarn_task_get(Obj) {
  tarn_internal_panic("the Tarn task manager is not installed (tarn_task_get)");
}

std::atomic<void (*)(Obj)> g_deactivate{missing_deactivate_task};
std::atomic<void (*)(Obj, Obj)> g_resolve{missing_resolve_task};
std::atomic<Obj (*)(Obj)> g_get{missing_tarn_task_get};

}  // namespace

void install_task_hooks(const TaskHooks& hooks) {
  // A null member is replaced by its stub, so the entries can call what they load without a null
  // check. The release store pairs with their acquire load.
  g_deactivate.store(hooks.deactivate_task ? hooks.deactivate_task : missing_deactivate_task,
                     std::memory_order_release);
  g_resolve.store(hooks.resolve_task ? hooks.resolve_task : missing_resolve_task,
                  std::memory_order_release);
  g_get.store(hooks.tarn_task_get ? hooks.tarn_task_get : missing_tarn_task_get,
              std::memory_order_release);
}

void hook_deactivate_task(Obj task) { g_deactivate.load(std::memory_order_acquire)(task); }
void hook_resolve_task(Obj task, Obj value) {
  g_resolve.load(std::memory_order_acquire)(task, value);
}
Obj hook_tarn_task_get(Obj task) { return g_get.load(std::memory_order_acquire)(task); }

}  // namespace formal::runtime
