// remote_error_fields: the error that another party reported in an ERR frame,
// read for an input stream, a peer response or the command-line frame sink.
#pragma once

#include <string>

#include "common/result.h"
#include "trevik/frame.h"
#include "trevik/stream_error.h"

namespace trevik {

// The code, message, attribution class and optional argument URN of an ERR
// frame, copied, or the text of what is missing or wrong:
//   "ERR frame missing required text code" (also for a frame that is not ERR),
//   "ERR frame missing required text message",
//   the frame's attribution_class() and attribution_arg_urn() refusals unchanged.
// Callers wrap a refusal text as they need. The frame is not changed.
common::Result<StreamError::RemoteError, std::string> remote_error_fields(const Frame& frame);

}  // namespace trevik
