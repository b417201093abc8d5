// The terminal frames of a request: every request ends with exactly one of
// them, END or ERR. The handler task sends END when its op succeeded and ERR when
// it failed; a cancel that wins the request's terminal claim (terminal_claim.h)
// makes the routing loop send the cancel ERR instead.
//
// Each builder always yields a frame that can be sent: texts that no ERR may
// carry (a blank code or message, from an op or from the host) are replaced by
// the defaults below rather than stopping the process.
#pragma once

#include <optional>
#include <string>

#include "trevik/cancel_reason.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// END of a successful handler: meta exit_code 0 and progress 1.0, no payload,
// stamped with the request's routing id.
Frame handler_end_frame(const MessageId& request_id, const std::optional<MessageId>& routing_id);

// ERR of a failed handler, stamped with the request's routing id: a remote
// error's or a classified error's own code, class and argument URN, every other
// error as "HANDLER_ERROR" with class internal; the message is the error's
// failure reason (RuntimeError::err_frame_fields()).
Frame handler_err_frame(const MessageId& request_id, const std::optional<MessageId>& routing_id,
                        const RuntimeError& error);

// The reason with a blank code or message taken as absent (the host may send
// either empty or as white space only).
CancelReason usable_cancel_reason(CancelReason reason);

// The code a cancelled request ends with: the reason's own, or "CANCELLED".
// Also the reason its credit gates are closed with.
std::string cancel_code(const CancelReason& reason);

// Where the request was when the cancel reached it.
enum class CancelledWhile { kRunning, kQueued };

// ERR ending a cancelled request: cancel_code(), the reason's class or internal,
// and CancelReason::terminal_message(), followed by " (while queued)" for a
// request that never started; stamped with `routing_id`.
Frame cancel_err_frame(const MessageId& request_id, const std::optional<MessageId>& routing_id,
                       const CancelReason& reason, CancelledWhile when);

}  // namespace trevik::cartridge_runtime
