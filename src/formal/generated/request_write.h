// The write decision for every frame the cartridge sends: may it still go out
// on its flow, does it end the flow, or is it a straggler after the flow
// already ended with END or ERR?
//
// The caller (the writer thread) keeps per flow whether an END or ERR was
// written, asks write() for each frame, and marks the flow ended only after an
// emit-terminal frame was written successfully.
#pragma once

#include <cstdint>
#include <optional>

#include "formal/runtime/object.h"
#include "formal/runtime/tarn_type.h"

namespace formal::request {

enum class Write : std::uint8_t {
  kEmit,          // write the frame
  kEmitTerminal,  // write it; once written, the flow has ended
  kSuppress,      // drop it: its flow already ended
};

// The dense formal index of a frame kind: the wire frame types in wire order,
// without the wire value 2 that no frame type has.
enum class FrameIndex : std::uint8_t {
  kHello = 0,
  kReq = 1,
  kChunk = 2,
  kEnd = 3,
  kLog = 4,
  kErr = 5,
  kHeartbeat = 6,
  kStreamStart = 7,
  kStreamEnd = 8,
  kRelayNotify = 9,
  kRelayState = 10,
  kCancel = 11,
  kCredit = 12,
  kCloseStream = 13,
  kPolicy = 14,
};

// The formal index of a wire frame type value; absent for 2 and for values
// above 15, which name no frame type.
std::optional<FrameIndex> frame_index_of_wire(std::uint8_t wire_type);

// The decision for a frame of kind `frame` on a flow that has (terminated) or
// has not yet ended. Frames outside a request's data flow (HELLO, HEARTBEAT,
// the relay frames, CANCEL, CREDIT, CLOSE_STREAM, POLICY) are always emitted;
// others are suppressed once the flow ended; END and ERR end it. Pure; any
// thread.
Write write(bool terminated, FrameIndex frame);

}  // namespace formal::request

namespace formal::generated {

inline constexpr unsigned kWriteEmit = 0;      // one scalar byte: terminal
inline constexpr unsigned kWriteSuppress = 1;  // boxed

// `Kestrane.Trevik.Request.write` for the formal frame index k: `emit` (a
// cell with one scalar byte, terminal) or `suppress` (boxed 1). Owned result.
runtime::Obj Kestrane_Trevik_Request_write(bool terminated, std::uint8_t k);

}  // namespace formal::generated

namespace formal::runtime {

// emit gives emit or emit terminal by its terminal byte (any non-zero byte is
// terminal); suppress gives suppress.
template <>
struct TarnType<request::Write> {
  static request::Write from_tarn(Obj o);
};

}  // namespace formal::runtime
