#include "formal/runtime/closure.h"

#include <stdlib.h>

#include <array>
#include <cstring>
#include <utility>

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {
namespace {

// Room for the argument words of one call: on the stack for the arities that
// take separate parameters, from the heap beyond them.
class ScratchBlock {
 public:
  explicit ScratchBlock(std::size_t words) {
    if (words > kMaxSeparateArgs) {
      heap_ = static_cast<Obj*>(::malloc(words * sizeof(Obj)));
      if (heap_ == nullptr) tarn_internal_panic_out_of_memory();
    }
  }
  ~ScratchBlock() { ::free(heap_); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

  Obj* data() { return heap_ != nullptr ? heap_ : inline_; }

 private:
  Obj inline_[kMaxSeparateArgs];
  Obj* heap_ = nullptr;
};

template <std::size_t>
using ObjParam = Obj;

template <std::size_t... I>
Obj call_separate(void* fn, Obj* args, std::index_sequence<I...>) {
  using Fn = Obj (*)(ObjParam<I>...);
  return reinterpret_cast<Fn>(fn)(args[I]...);
}

template <std::size_t... K>
constexpr auto make_callers(std::index_sequence<K...>) {
  using Caller = Obj (*)(void*, Obj*);
  // callers[k] calls a function of k + 1 separate parameters.
  return std::array<Caller, sizeof...(K)>{[](void* fn, Obj* args) {
    return call_separate(fn, args, std::make_index_sequence<K + 1>());
  }...};
}

constexpr auto kCallers = make_callers(std::make_index_sequence<kMaxSeparateArgs>());

// Copies the fixed arguments of f into out, giving each one more reference.
void copy_fixed(Obj f, Obj* out) {
  const Obj* fixed = closure_fixed(f);
  for (unsigned i = 0, m = as<ClosureObject>(f)->num_fixed; i < m; ++i) {
    tarn_inc_ref(fixed[i]);
    out[i] = fixed[i];
  }
}

void release_all(const Obj* args, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) tarn_dec_ref(args[i]);
}

}  // namespace

Obj tarn_alloc_closure(void* fn, std::uint16_t arity, std::uint16_t num_fixed) {
  Obj c = tarn_alloc_object(sizeof(ClosureObject) + 8 * std::size_t{num_fixed});
  init_header(c, kTagClosure, 0);
  auto* clo = as<ClosureObject>(c);
  clo->fn = fn;
  clo->arity = arity;
  clo->num_fixed = num_fixed;
  clo->unused = 0;
  return c;
}

Obj curry(void* fn, Obj* args, std::size_t k) {
  if (k == 0) tarn_internal_panic_unreachable();
  if (k <= kMaxSeparateArgs) return kCallers[k - 1](fn, args);
  return reinterpret_cast<Obj (*)(Obj*)>(fn)(args);
}

Obj tarn_apply_n(Obj f, const Obj* args, std::size_t n) {
  if (is_scalar(f)) {
    release_all(args, n);
    return f;
  }
  auto* clo = as<ClosureObject>(f);
  const std::size_t arity = clo->arity;
  const std::size_t fixed = clo->num_fixed;
  const std::size_t total = fixed + n;

  if (total == arity) {
    ScratchBlock block(arity);
    Obj* words = block.data();
    // Only a single-threaded count of exactly 1 is exclusive; 0 (persistent)
    // and multi-threaded counts are shared.
    const bool moved = ref_count(f) == 1 && arity <= kMaxSeparateArgs;
    if (moved) {
      std::memcpy(words, closure_fixed(f), fixed * sizeof(Obj));
    } else {
      copy_fixed(f, words);
    }
    std::memcpy(words + fixed, args, n * sizeof(Obj));
    Obj r = curry(clo->fn, words, total);
    if (moved) {
      tarn_free_object(f);  // its fixed arguments went to the callee
    } else {
      tarn_dec_ref(f);
    }
    return r;
  }

  if (total < arity) {
    Obj c = tarn_alloc_closure(clo->fn, clo->arity, static_cast<std::uint16_t>(total));
    Obj* out = closure_fixed(c);
    if (ref_count(f) == 1) {
      std::memcpy(out, closure_fixed(f), fixed * sizeof(Obj));
      tarn_free_object(f);
    } else {
      copy_fixed(f, out);
      tarn_dec_ref(f);
    }
    std::memcpy(out + fixed, args, n * sizeof(Obj));
    return c;
  }

  // Over-application: the function takes what its arity still needs now, its
  // result takes the rest. The fixed arguments are always copied here.
  const std::size_t k = arity - fixed;
  Obj r;
  {
    ScratchBlock block(arity);
    Obj* words = block.data();
    copy_fixed(f, words);
    std::memcpy(words + fixed, args, k * sizeof(Obj));
    r = curry(clo->fn, words, arity);
  }
  tarn_dec_ref(f);
  return tarn_apply_n(r, args + k, n - k);
}

}  // namespace formal::runtime
