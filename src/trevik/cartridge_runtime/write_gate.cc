/*
 * Takes one frame through decision, encoding and writing, and reports the result as a
 * WriteOutcome. OutgoingFlows is asked first (prepare) and told afterwards (written), so a flow's
 * state advances only once its frame is out or its end is settled. A frame that fails to encode
 * goes to refuse, which puts an ERR in its place when the frame belongs to a data flow.
 */
#include "trevik/cartridge_runtime/write_gate.h"

#include <optional>
#include <string>
#include <utility>

#include "trevik/cartridge_runtime/frame_writev.h"
#include "trevik/cartridge_runtime/runtime_events.h"
#include "trevik/flow/data_flow.h"

namespace trevik::cartridge_runtime {

namespace {

using formal::request::Write;

// Writes an encoded frame; false (after the error event) when the descriptor
// failed.
bool write_body(int fd, const FrameBodyParts& body, FrameType kind) {
  auto written = write_framed_body(fd, body);
  if (written.ok()) return true;
  emit_runtime_event(EventLevel::kError,
                     "[CartridgeRuntime] writer thread: write_frame_sync failed — exiting writer "
                     "loop. Cartridge → host frames after this point will be lost.",
                     {{"error", CborError::io(written.error()).to_string()},
                      {"ftype", std::string(kind.debug_name())}});
  return false;
}

// The ERR that ends the flow of a frame that could not be sent.
Frame refusal_err(const Frame& refused, const CborError& why) {
  // Any encoding failure other than size gets the second code. Neither code is blank, and
  // why.to_string() starts with fixed text, so the ERR has no blank text to be refused for and
  // value() can be taken directly.
  std::string code = why.is<CborError::FrameTooLarge>() ? "FRAME_TOO_LARGE" : "FRAME_NOT_ENCODABLE";
  Frame err = Frame::err(refused.id, std::move(code), AttributionClass::Internal, why.to_string(),
                         std::nullopt)
                  .value();
  err.routing_id = refused.routing_id;
  // The refused frame never reached the descriptor, so its number is free: if frame 7 is refused,
  // the ERR goes out as 7.
  err.seq = refused.seq;
  return err;
}

WriteOutcome refuse(const Frame& frame, const CborError& why, int fd, const Limits& limits,
                    OutgoingFlows& flows, DropCounters& drops) {
  // Counted under the refused frame's own type; if the ERR cannot be encoded either, that is
  // counted separately under the ERR's type.
  drops.record(DropCounters::kFrameRefusedRow, frame.frame_type);
  const bool ends_flow = in_data_flow(frame.frame_type);
  emit_runtime_event(EventLevel::kError,
                     ends_flow ? "[CartridgeRuntime] writer: frame cannot be sent — dropped, and "
                                 "its request ends with ERR"
                               : "[CartridgeRuntime] writer: frame cannot be sent — dropped",
                     {{"rid", frame.id.debug_string()},
                      {"ftype", std::string(frame.frame_type.debug_name())},
                      {"error", why.to_string()}});
  // A frame outside the data flow has no flow to end, so nothing is written in its place.
  if (!ends_flow) return WriteOutcome::kRefused;

  Frame err = refusal_err(frame, why);
  auto body = encode_frame_within(err, limits);
  if (body.ok()) {
    if (!write_body(fd, *body, err.frame_type)) return WriteOutcome::kFailed;
  } else {
    // A frame limit too small even for this ERR: the host cannot be told, but the
    // flow is over all the same.
    drops.record(DropCounters::kFrameRefusedRow, err.frame_type);
    emit_runtime_event(EventLevel::kError,
                       "[CartridgeRuntime] writer: the ERR ending a refused frame's flow cannot "
                       "be sent either — dropped",
                       {{"rid", err.id.debug_string()}, {"error", body.error().to_string()}});
  }
  // Marks the flow ended even when the ERR could not be encoded, so that later frames of this flow
  // are suppressed instead of following a gap. A failed descriptor returns earlier and leaves the
  // flow unmarked.
  flows.written(err, Write::kEmitTerminal);
  return WriteOutcome::kRefused;
}

}  // namespace

WriteOutcome write_gated(Frame frame, int fd, const Limits& limits, OutgoingFlows& flows,
                         DropCounters& drops) {
  // Must come before encoding, because the sequence number is part of the encoded frame.
  const Write decision = flows.prepare(frame);
  if (decision == Write::kSuppress) {
    // Only spares building the event's strings when nobody listens; the outcome is the same.
    if (runtime_event_sink_installed()) {
      emit_runtime_event(
          EventLevel::kDebug,
          "[CartridgeRuntime] writer: suppressed benign post-terminal straggler — END/ERR already "
          "written for this flow, the frame is moot (L4)",
          {{"rid", frame.id.debug_string()},
           {"ftype", std::string(frame.frame_type.as_str())},
           {"straggler_total", std::to_string(flows.stragglers().total())}});
    }
    return WriteOutcome::kSuppressed;
  }

  auto body = encode_frame_within(frame, limits);
  if (!body.ok()) return refuse(frame, body.error(), fd, limits, flows, drops);
  if (!write_body(fd, *body, frame.frame_type)) return WriteOutcome::kFailed;
  flows.written(frame, decision);
  return WriteOutcome::kWritten;
}

}  // namespace trevik::cartridge_runtime
