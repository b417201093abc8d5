/*
 * Moves frames into the output channel and turns a refusal into a counted, logged error. send()
 * copies its frame into the by-value parameter of send_owned(), so both ways of sending share one
 * refusal path.
 */
#include "trevik/cartridge_runtime/channel_frame_sender.h"

#include <string>
#include <utility>

#include "trevik/cartridge_runtime/runtime_events.h"

namespace trevik::cartridge_runtime {

ChannelFrameSender::ChannelFrameSender(common::Sender<Frame> output,
                                       std::shared_ptr<DropCounters> drops)
    : output_(std::move(output)), drops_(std::move(drops)) {}

common::Result<void, RuntimeError> ChannelFrameSender::send(const Frame& frame) {
  return send_owned(frame);
}

common::Result<void, RuntimeError> ChannelFrameSender::send_owned(Frame frame) {
  // A closed channel hands the frame back, which keeps its id and type available for the report
  // although `frame` has been moved from.
  std::optional<Frame> refused = output_.send(std::move(frame));
  if (!refused) return {};
  return dropped(*refused);
}

common::Result<void, RuntimeError> ChannelFrameSender::dropped(const Frame& frame) {
  drops_->record(DropCounters::kChannelClosedRow, frame.frame_type);
  // Read in a separate step after recording, so the total may also include drops that other
  // threads record in between.
  uint64_t closed_total = drops_->row_total(DropCounters::kChannelClosedRow);
  emit_runtime_event(EventLevel::kWarn, "[CartridgeRuntime] frame dropped: output channel closed",
                     {{"rid", frame.id.debug_string()},
                      {"ftype", std::string(frame.frame_type.debug_name())},
                      {"channel_closed_total", std::to_string(closed_total)}});
  return common::err(RuntimeError::handler("Output channel closed"));
}

}  // namespace trevik::cartridge_runtime
