// Which frame kinds belong to a request's data flow: those the write decision
// suppresses once their flow has ended (REQ, CHUNK, END, LOG, ERR, STREAM_START,
// STREAM_END). The others (HELLO, HEARTBEAT, the relay frames, CANCEL, CREDIT,
// CLOSE_STREAM, POLICY) are connection traffic: never numbered, never
// suppressed.
#pragma once

#include "formal/generated/request_write.h"
#include "trevik/frame_type.h"

namespace trevik {

// The dense formal index of a frame kind (its position in FrameType::ALL).
formal::request::FrameIndex formal_frame_index(FrameType kind);

// Whether frames of this kind belong to a request's data flow, as the formal
// write decision classifies them. Pure; any thread.
bool in_data_flow(FrameType kind);

}  // namespace trevik
