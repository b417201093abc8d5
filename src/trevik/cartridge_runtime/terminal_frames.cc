/*
 * Builds a request's END and ERR frames from its ids and, for an ERR, either a handler's error or
 * a cancel reason. Both ERR builders go through framed_err, which stamps the routing id and treats
 * a refused frame as fatal, so their texts must be acceptable before they get there. For cancels,
 * usable_cancel_reason sees to that by dropping blank texts so that the defaults fill in.
 */
#include "trevik/cartridge_runtime/terminal_frames.h"

#include <utility>

#include "common/fatal.h"
#include "trevik/blank.h"
#include "trevik/error_codes.h"

namespace trevik::cartridge_runtime {

namespace {

Frame framed_err(const MessageId& request_id, const std::optional<MessageId>& routing_id,
                 std::string code, AttributionClass cls, std::string message,
                 std::optional<std::string> arg_urn) {
  auto frame = Frame::err(request_id, std::move(code), cls, std::move(message), std::move(arg_urn));
  // The callers have already replaced every text an ERR may not carry.
  if (!frame.ok()) common::fatal("terminal ERR refused: " + frame.error().text);
  frame->routing_id = routing_id;
  return std::move(frame).value();
}

}  // namespace

Frame handler_end_frame(const MessageId& request_id, const std::optional<MessageId>& routing_id) {
  Frame frame = Frame::end_ok_with(request_id, std::nullopt, 1.0, std::nullopt);
  frame.routing_id = routing_id;
  return frame;
}

Frame handler_err_frame(const MessageId& request_id, const std::optional<MessageId>& routing_id,
                        const RuntimeError& error) {
  ErrFrameFields fields = error.err_frame_fields();
  return framed_err(request_id, routing_id, std::move(fields.code), fields.attribution_class,
                    std::move(fields.message), std::move(fields.arg_urn));
}

CancelReason usable_cancel_reason(CancelReason reason) {
  // After this, presence alone means usable text: a code of two spaces becomes absent, and
  // cancel_code falls back to kCancelled.
  if (reason.code && is_blank(*reason.code)) reason.code.reset();
  if (reason.message && is_blank(*reason.message)) reason.message.reset();
  return reason;
}

std::string cancel_code(const CancelReason& reason) {
  CancelReason usable = usable_cancel_reason(reason);
  return usable.code ? *usable.code : std::string(error_codes::kCancelled);
}

Frame cancel_err_frame(const MessageId& request_id, const std::optional<MessageId>& routing_id,
                       const CancelReason& reason, CancelledWhile when) {
  CancelReason usable = usable_cancel_reason(reason);
  // Asked of the usable copy, not of `reason`, so that a blank message from the host counts as
  // none.
  std::string message = usable.terminal_message();
  if (when == CancelledWhile::kQueued) message += " (while queued)";
  // cancel_code normalizes `usable` again, which changes nothing: dropping blanks twice gives the
  // same as once.
  return framed_err(request_id, routing_id, cancel_code(usable),
                    usable.attribution_class.value_or(AttributionClass::Internal),
                    std::move(message), std::nullopt);
}

}  // namespace trevik::cartridge_runtime
