// The release walk: frees an object graph whose root lost its last reference.
// It is iterative: objects whose last reference went wait on a worklist, so a
// list of any length is freed without deepening the call stack.

#include <vector>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/object.h"
#include "formal/runtime/task_hooks.h"

namespace formal::runtime {
namespace {

// Moves the multi-threaded count one step towards 0; true when this step
// took the last reference.
bool mt_release_step(Obj o) { return rc_ref(o).fetch_add(1, std::memory_order_acq_rel) == -1; }

class ReleaseWalk {
 public:
  void run(Obj o) {
    Obj cur = o;
    for (;;) {
      if (visit(cur)) tarn_free_object(cur);
      if (work_.empty()) return;
      cur = work_.back();
      work_.pop_back();
    }
  }

 private:
  // Gives up the reference that the object being freed held on child.
  void step_child(Obj c) {
    if (!is_object(c)) return;
    std::int32_t rc = ref_count(c);
    if (rc > 1) {
      set_ref_count(c, rc - 1);
    } else if (rc == 1) {
      work_.push_back(c);
    } else if (rc < 0 && rc > kRcReleaseLimit) {
      if (mt_release_step(c)) work_.push_back(c);
    }
  }

  // Steps cur's children; false when cur must not be freed here.
  bool visit(Obj cur) {
    std::uint8_t tag = tag_of(cur);
    if (tag <= kMaxCtorTag) {
      Obj* fields = ctor_fields(cur);
      for (unsigned i = 0, n = num_objs_of(cur); i < n; ++i) step_child(fields[i]);
      return true;
    }
    switch (tag) {
      case kTagPromise: {
        Obj task = as<PromiseObject>(cur)->task;
        hook_resolve_task(task, box(0));
        // The only nesting of the walk: one level per promise.
        std::int32_t rc = ref_count(task);
        if (rc > 1) {
          set_ref_count(task, rc - 1);
        } else if (rc != 0) {
          tarn_dec_ref_cold(task);
        }
        return true;
      }
      case kTagClosure: {
        Obj* args = closure_fixed(cur);
        for (unsigned i = 0, n = as<ClosureObject>(cur)->num_fixed; i < n; ++i) {
          step_child(args[i]);
        }
        return true;
      }
      case kTagArray: {
        Obj* data = array_data(cur);
        for (std::uint64_t i = 0, n = as<ArrayObject>(cur)->size; i < n; ++i) {
          step_child(data[i]);
        }
        return true;
      }
      case kTagScalarArray:
      case kTagString:
      case kTagBigNat:  // tarn_free_object releases the digits
        return true;
      case kTagThunk: {
        Obj* slots = as<ThunkObject>(cur)->slots;
        step_child(slot_ref(slots[1]).load(std::memory_order_acquire));
        step_child(slot_ref(slots[0]).load(std::memory_order_acquire));
        return true;
      }
      case kTagTask:
        hook_deactivate_task(cur);
        return false;
      case kTagRef:
        step_child(as<RefObject>(cur)->value);
        return true;
      case kTagExternal: {
        auto* ext = as<ExternalObject>(cur);
        ext->cls->finalize(ext->data);
        return true;
      }
      default:  // 247, 255
        tarn_internal_panic_unreachable();
    }
  }

  // Empty until the first object is put on it; vector allocates lazily.
  std::vector<Obj> work_;
};

}  // namespace

void tarn_dec_ref_cold(Obj o) {
  std::int32_t rc = ref_count(o);
  if (rc != 1) {
    if (rc >= 0 || rc <= kRcReleaseLimit) return;
    if (!mt_release_step(o)) return;
  }
  ReleaseWalk().run(o);
}

}  // namespace formal::runtime
