/*
 * Decides whether a frame goes out, ends its flow or is dropped, first as a Tarn value and then as
 * the native enum. It keeps no state: the caller passes in whether the flow has ended.
 */
#include "formal/generated/request_write.h"

#include "formal/generated/codegen.h"
#include "formal/generated/kestrane_unit.h"
#include "formal/runtime/facade.h"

namespace formal::generated {

Obj Kestrane_Trevik_Request_write(bool terminated, std::uint8_t k) {
  // Frames that do not belong to a request's data flow.
  bool outside_flow = k == 0 || k == 6 || (k >= 9 && k <= 14);
  bool terminal = false;
  if (!outside_flow) {
    if (terminated) return box(kWriteSuppress);
    // Reached only on an open flow, so a second END is suppressed above instead of ending the flow
    // twice.
    terminal = k == 3 || k == 5;
  }
  Obj emit = ctor(kWriteEmit, 0, 1);
  runtime::ctor_scalars(emit)[0] = terminal ? 1 : 0;
  return emit;
}

}  // namespace formal::generated

namespace formal::runtime {

request::Write TarnType<request::Write>::from_tarn(Obj o) {
  unsigned tag = generated::ctor_tag(o);
  if (is_scalar(o)) {
    if (tag == generated::kWriteSuppress) return request::Write::kSuppress;
  } else if (tag == generated::kWriteEmit) {
    // The constructor says only that the frame is written; the scalar byte tells whether it ends
    // the flow.
    return ctor_scalars(o)[0] != 0 ? request::Write::kEmitTerminal : request::Write::kEmit;
  }
  invalid_constructor_tag(tag, "Kestrane.Trevik.Request.Write");
}

}  // namespace formal::runtime

namespace formal::request {

std::optional<FrameIndex> frame_index_of_wire(std::uint8_t wire_type) {
  if (wire_type == 2 || wire_type > 15) return std::nullopt;
  // Closes the gap at 2: wire 1 stays 1, 3 becomes 2 and 15 becomes 14.
  return static_cast<FrameIndex>(wire_type < 2 ? wire_type : wire_type - 1);
}

Write write(bool terminated, FrameIndex frame) {
  kestrane_unit::ensure_initialized();
  // Small enough to compute in place of a Tarn call.
  return runtime::facade::take<Write>(
      generated::Kestrane_Trevik_Request_write(terminated, static_cast<std::uint8_t>(frame)));
}

}  // namespace formal::request
