#include "trevik/flow/data_flow.h"

#include "common/fatal.h"

namespace trevik {

formal::request::FrameIndex formal_frame_index(FrameType kind) {
  auto index = formal::request::frame_index_of_wire(kind.wire());
  if (!index) common::fatal("every frame kind has a formal frame index");
  return *index;
}

bool in_data_flow(FrameType kind) {
  // A kind belongs to a flow exactly when the flow's end silences it.
  return formal::request::write(true, formal_frame_index(kind)) ==
         formal::request::Write::kSuppress;
}

}  // namespace trevik
