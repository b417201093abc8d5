// Running one cap's op for one argument payload without a host. The dispatcher
// plays the host: it turns the payload into the frames a host would send (one
// input stream per argument, then END), feeds them to the request input
// demultiplexer, gives the op output streams whose frames a CliFrameSender
// prints, runs the op on the calling thread and ends its outputs.
#pragma once

#include "cap/cap.h"
#include "common/result.h"
#include "ops/op.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/cli_io.h"
#include "trevik/cartridge_runtime/command_outcome.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The largest CHUNK payload that command-line mode sends or prints.
inline constexpr uint64_t kCliMaxChunk = 262'144;

// Runs `handler`'s op for `cap` once with `payload` (a CBOR argument array),
// printing its main output to io.out and its log lines to io.err. Sets the
// runtime's network policy to full: with no host there is no policy frame.
//
// Errors: Deserialize "Failed to parse CBOR arguments: {}" / "CBOR arguments must
// be an array"; Serialize "Failed to encode value: {}"; the errors of building
// the outputs; a failed op as a Classified error (failures that carry a code) or
// a Handler error with the op error's display text. After a failure the outputs
// are not ended. After success, kAnswerReportsFailure when the op marked its
// main output's answer as reporting a failure.
common::Result<CommandOutcome, RuntimeError> dispatch_cli_payload(const CartridgeRuntime& runtime,
                                                                  const ops::OpFactory& handler,
                                                                  const cap::Cap& cap,
                                                                  const Bytes& payload,
                                                                  const CliIo& io);

}  // namespace trevik::cartridge_runtime
