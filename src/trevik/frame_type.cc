/*
 * Turns a checked wire number into a FrameType and looks up a kind's two names by its dense index.
 */
#include "trevik/frame_type.h"

namespace trevik {

namespace {

struct Names {
  std::string_view as_str;
  std::string_view debug;
};

// Indexed by dense position.
constexpr Names kNames[] = {
    {"hello", "Hello"},
    {"req", "Req"},
    {"chunk", "Chunk"},
    {"end", "End"},
    {"log", "Log"},
    {"err", "Err"},
    {"heartbeat", "Heartbeat"},
    {"stream_start", "StreamStart"},
    {"stream_end", "StreamEnd"},
    {"relay_notify", "RelayNotify"},
    {"relay_state", "RelayState"},
    {"cancel", "Cancel"},
    {"credit", "Credit"},
    {"close_stream", "CloseStream"},
    {"policy", "Policy"},
};
// This checks only the count. Rows must also follow the order of ALL, because index() closes the
// gap at 2: CHUNK, wire value 3, uses row 2.
static_assert(std::size(kNames) == FrameType::ALL.size());

}  // namespace

std::optional<FrameType> FrameType::from_wire(uint64_t wire) {
  // Tested before the cast, which would turn 256 into 0, HELLO.
  if (wire == 2 || wire > 15) return std::nullopt;
  return FrameType(static_cast<Value>(wire));
}

std::string_view FrameType::as_str() const { return kNames[index()].as_str; }

std::string_view FrameType::debug_name() const { return kNames[index()].debug; }

}  // namespace trevik
