// TarnRef: one owned reference to a Tarn value, held by native code.
//
// Copying adds a reference (inc), destruction gives it up (dec), moving
// transfers it and leaves the source empty. The same threading rule as the
// Backend applies: a TarnRef to a single-threaded object must stay on the
// owning thread; call mark_mt() (before sharing) to let copies live anywhere.
#pragma once

#include <utility>

#include "formal/runtime/backend.h"

namespace formal::runtime {

class TarnRef {
 public:
  TarnRef() = default;  // empty

  // Takes over one reference the caller owns.
  static TarnRef adopt(Obj o) { return TarnRef(o); }
  // Adds a reference to a borrowed value.
  static TarnRef share(Obj o) { return TarnRef(NativeBackend::inc(o)); }

  TarnRef(const TarnRef& other) : o_(other.o_) {
    if (o_ != kEmptyObj) NativeBackend::inc(o_);
  }
  TarnRef& operator=(const TarnRef& other) {
    TarnRef copy(other);
    swap(copy);
    return *this;
  }
  TarnRef(TarnRef&& other) noexcept : o_(std::exchange(other.o_, kEmptyObj)) {}
  TarnRef& operator=(TarnRef&& other) noexcept {
    TarnRef moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~TarnRef() { reset(); }

  bool empty() const { return o_ == kEmptyObj; }
  // The value, borrowed from this holder.
  Obj get() const { return o_; }
  // Hands the reference to the caller; the holder becomes empty.
  Obj release() { return std::exchange(o_, kEmptyObj); }
  void reset() {
    if (o_ != kEmptyObj) NativeBackend::dec(std::exchange(o_, kEmptyObj));
  }
  void swap(TarnRef& other) noexcept { std::swap(o_, other.o_); }
  // Marks the held graph multi-threaded.
  void mark_mt() const {
    if (o_ != kEmptyObj) NativeBackend::mark_mt(o_);
  }

 private:
  explicit TarnRef(Obj o) : o_(o) {}
  Obj o_ = kEmptyObj;
};

}  // namespace formal::runtime
