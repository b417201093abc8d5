/*
 * Each grant takes its amount from the stream's window and leaves through send(). When the window
 * returns no amount, consumed() and flush() send nothing, whereas continued() sends a frame on
 * every call.
 */
#include "trevik/cartridge_runtime/input_grant_emitter.h"

#include "trevik/frame.h"

namespace trevik::cartridge_runtime {

void InputGrantEmitter::send(uint64_t credit) const {
  Frame frame = Frame::credit_frame(request_id, stream_id, credit, response);
  frame.routing_id = routing_id;
  (void)sender->send(frame);
}

void InputGrantEmitter::consumed() const {
  if (std::optional<uint64_t> credit = window->consumed()) send(*credit);
}

void InputGrantEmitter::flush() const {
  if (std::optional<uint64_t> credit = window->flush()) send(*credit);
}

void InputGrantEmitter::continued() const { send(window->continued()); }

}  // namespace trevik::cartridge_runtime
