// The two marking walks: multi-threaded and persistent. Both are iterative
// with a worklist, so graph depth never grows the call stack.

#include <vector>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/object.h"
#include "formal/runtime/task_hooks.h"

namespace formal::runtime {
namespace {

// Callback for the visit function of external classes; ctx has to be the address of the worklist,
// as push_children passes it.
void push_visited(void* ctx, Obj o) { static_cast<std::vector<Obj>*>(ctx)->push_back(o); }

// Puts cur's children on the worklist without testing them.
void push_children(Obj cur, std::vector<Obj>& work) {
  std::uint8_t tag = tag_of(cur);
  if (tag <= kMaxCtorTag) {
    Obj* fields = ctor_fields(cur);
    for (unsigned i = 0, n = num_objs_of(cur); i < n; ++i) work.push_back(fields[i]);
    return;
  }
  switch (tag) {
    case kTagPromise:
      work.push_back(as<PromiseObject>(cur)->task);
      return;
    case kTagClosure: {
      Obj* args = closure_fixed(cur);
      for (unsigned i = 0, n = as<ClosureObject>(cur)->num_fixed; i < n; ++i) {
        work.push_back(args[i]);
      }
      return;
    }
    case kTagArray: {
      Obj* data = array_data(cur);
      for (std::uint64_t i = 0, n = as<ArrayObject>(cur)->size; i < n; ++i) {
        work.push_back(data[i]);
      }
      return;
    }
    // These hold raw data rather than Obj values, so there is nothing to follow.
    case kTagScalarArray:
    case kTagString:
    case kTagBigNat:
      return;
    case kTagThunk: {
      Obj* slots = as<ThunkObject>(cur)->slots;
      for (int i : {1, 0}) {
        // Each slot is loaded once, so the emptiness test and the push work on the same value.
        Obj v = slot_ref(slots[i]).load(std::memory_order_acquire);
        if (v != kEmptyObj) work.push_back(v);
      }
      return;
    }
    case kTagTask:
      work.push_back(hook_tarn_task_get(cur));
      return;
    case kTagRef: {
      Obj v = as<RefObject>(cur)->value;
      if (v != kEmptyObj) work.push_back(v);
      return;
    }
    case kTagExternal: {
      auto* ext = as<ExternalObject>(cur);
      ext->cls->visit(ext->data, push_visited, &work);
      return;
    }
    default:  // 247, 255
      tarn_internal_panic_unreachable();
  }
}

// True for objects the multi-threaded walk leaves alone: persistent, or
// already multi-threaded (-0x7FFF0000 < count <= -1).
bool mt_skips(Obj o) { return static_cast<std::uint32_t>(ref_count(o)) - 1u >= 0x80010000u; }

// Applies set to what is reachable from root but does not look behind an object that skip accepts.
// Skipping therefore relies on the children of a marked object being marked already or waiting on
// the worklist.
template <typename Skip, typename Set>
void mark_walk(Obj root, Skip skip, Set set) {
  if (!is_object(root) || skip(root)) return;
  std::vector<Obj> work;
  work.push_back(root);
  while (!work.empty()) {
    Obj cur = work.back();
    work.pop_back();
    // The test is made on popping because one object can be queued several times. If two fields
    // point to the same unmarked object with count 2, the persistent walk sets it to 0 at the
    // first pop and skips it at the second.
    if (!is_object(cur) || skip(cur)) continue;
    set(cur);
    push_children(cur, work);
  }
}

}  // namespace

void tarn_mark_mt(Obj o) {
  mark_walk(o, mt_skips, [](Obj cur) {
    std::int32_t rc = ref_count(cur);
    // The count survives with its sign flipped: 3 becomes -3, which mt_skips accepts from then on.
    // Counts outside 1 to kRcMaxMtMark - 1 become kRcSaturated.
    set_ref_count(cur, rc >= 1 && rc < kRcMaxMtMark ? -rc : kRcSaturated);
  });
}

void tarn_mark_persistent(Obj o) {
  mark_walk(
      o, [](Obj cur) { return ref_count(cur) == 0; }, [](Obj cur) { set_ref_count(cur, 0); });
}

}  // namespace formal::runtime
