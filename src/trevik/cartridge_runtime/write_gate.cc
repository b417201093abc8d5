#include "trevik/cartridge_runtime/write_gate.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trevik/cartridge_runtime/frame_writev.h"
#include "trevik/cartridge_runtime/runtime_events.h"
#include "trevik/flow/data_flow.h"

namespace trevik::cartridge_runtime {

namespace {

using formal::request::Write;

void report_write_failure(const std::error_code& error, FrameType kind) {
  emit_runtime_event(
      EventLevel::kError,
      "[CartridgeRuntime] writer thread: write_frame_sync failed — exiting writer "
      "loop. Cartridge → host frames after this point will be lost.",
      {{"error", CborError::io(error).to_string()}, {"ftype", std::string(kind.debug_name())}});
}

// Writes an encoded frame; false (after the error event) when the descriptor
// failed.
bool write_body(int fd, const FrameBodyParts& body, FrameType kind) {
  auto written = write_framed_body(fd, body);
  if (written.ok()) return true;
  report_write_failure(written.error(), kind);
  return false;
}

void report_straggler(const Frame& frame, const OutgoingFlows& flows) {
  if (!runtime_event_sink_installed()) return;
  emit_runtime_event(
      EventLevel::kDebug,
      "[CartridgeRuntime] writer: suppressed benign post-terminal straggler — END/ERR already "
      "written for this flow, the frame is moot (L4)",
      {{"rid", frame.id.debug_string()},
       {"ftype", std::string(frame.frame_type.as_str())},
       {"straggler_total", std::to_string(flows.stragglers().total())}});
}

// The ERR that ends the flow of a frame that could not be sent.
Frame refusal_err(const Frame& refused, const CborError& why) {
  std::string code = why.is<CborError::FrameTooLarge>() ? "FRAME_TOO_LARGE" : "FRAME_NOT_ENCODABLE";
  Frame err = Frame::err(refused.id, std::move(code), AttributionClass::Internal, why.to_string(),
                         std::nullopt)
                  .value();
  err.routing_id = refused.routing_id;
  err.seq = refused.seq;
  return err;
}

WriteOutcome refuse(const Frame& frame, const CborError& why, int fd, const Limits& limits,
                    OutgoingFlows& flows, DropCounters& drops) {
  drops.record(DropCounters::kFrameRefusedRow, frame.frame_type);
  const bool ends_flow = in_data_flow(frame.frame_type);
  emit_runtime_event(EventLevel::kError,
                     ends_flow ? "[CartridgeRuntime] writer: frame cannot be sent — dropped, and "
                                 "its request ends with ERR"
                               : "[CartridgeRuntime] writer: frame cannot be sent — dropped",
                     {{"rid", frame.id.debug_string()},
                      {"ftype", std::string(frame.frame_type.debug_name())},
                      {"error", why.to_string()}});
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
  flows.written(err, Write::kEmitTerminal);
  return WriteOutcome::kRefused;
}

}  // namespace

WriteOutcome write_gated(Frame frame, int fd, const Limits& limits, OutgoingFlows& flows,
                         DropCounters& drops) {
  const Write decision = flows.prepare(frame);
  if (decision == Write::kSuppress) {
    report_straggler(frame, flows);
    return WriteOutcome::kSuppressed;
  }

  auto body = encode_frame_within(frame, limits);
  if (!body.ok()) return refuse(frame, body.error(), fd, limits, flows, drops);
  if (!write_body(fd, *body, frame.frame_type)) return WriteOutcome::kFailed;
  flows.written(frame, decision);
  return WriteOutcome::kWritten;
}

bool write_gated_batch(std::vector<Frame>& frames, int fd, const Limits& limits,
                       OutgoingFlows& flows, DropCounters& drops) {
  // The bodies borrow their payloads from `frames`, which stays unchanged
  // until they are written.
  std::vector<FrameBodyParts> bodies;
  std::vector<FrameType> kinds;
  auto write_pending = [&]() {
    if (bodies.empty()) return true;
    auto written = write_framed_bodies(fd, bodies);
    if (!written.ok()) report_write_failure(written.error().error, kinds[written.error().frame]);
    bodies.clear();
    kinds.clear();
    return written.ok();
  };
  for (Frame& frame : frames) {
    const Write decision = flows.prepare(frame);
    if (decision == Write::kSuppress) {
      report_straggler(frame, flows);
      continue;
    }
    auto body = encode_frame_within(frame, limits);
    if (!body.ok()) {
      // The refusal writes an ERR of its own: what is pending goes first.
      if (!write_pending()) return false;
      if (refuse(frame, body.error(), fd, limits, flows, drops) == WriteOutcome::kFailed) {
        return false;
      }
      continue;
    }
    bodies.push_back(std::move(body).value());
    kinds.push_back(frame.frame_type);
    // Later frames of the batch are decided against this one (a straggler
    // behind this END is suppressed). Should the write fail, the writer stops
    // and this bookkeeping no longer matters.
    flows.written(frame, decision);
  }
  return write_pending();
}

}  // namespace trevik::cartridge_runtime
