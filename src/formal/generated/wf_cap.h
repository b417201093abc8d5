// WfCap: one cap as the compiled cap matching definitions receive it: the
// prepared matching forms of its input media, output media and operation tags
// (tagged_urn_exec.h), and its effect code (0 "?", 1 "declared", 2 "none",
// 3 "patch").
//
// Its Tarn value is a constructor-0 object with the three forms as object
// fields, in that order, and the effect code as a one-byte scalar field.
// Converting a WfCap moves its three references into that object. The forms
// are shared, multi-threaded objects, so a WfCap may travel between threads;
// the object built from it belongs to the calling thread.
#pragma once

#include <cstdint>
#include <utility>

#include "formal/runtime/tarn_ref.h"
#include "formal/runtime/tarn_type.h"

namespace formal::exec {

struct WfCap {
  runtime::TarnRef in_form;
  runtime::TarnRef out_form;
  runtime::TarnRef tags_form;
  std::uint8_t effect_code = 0;
};

}  // namespace formal::exec

namespace formal::runtime {

template <>
struct TarnType<exec::WfCap> {
  // Every form must be present (non-empty).
  static Obj into_tarn(exec::WfCap cap) {
    Obj o = NativeBackend::alloc_ctor(0, 3, 1);
    ctor_set(o, 0, cap.in_form.release());
    ctor_set(o, 1, cap.out_form.release());
    ctor_set(o, 2, cap.tags_form.release());
    ctor_scalars(o)[0] = cap.effect_code;
    return o;
  }
  // Reads a borrowed cap value; the WfCap takes its own reference on each form.
  static exec::WfCap from_tarn(Obj o) {
    return exec::WfCap{TarnRef::share(ctor_get(o, 0)), TarnRef::share(ctor_get(o, 1)),
                       TarnRef::share(ctor_get(o, 2)), ctor_scalars(o)[0]};
  }
};

}  // namespace formal::runtime
