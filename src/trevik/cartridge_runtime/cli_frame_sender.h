// CliFrameSender: the frame sender of command-line mode. There is no host: the
// frames that a request's output streams send are turned into terminal output.
//
//   CHUNK         of the main output: checked (checksum), decoded and printed
//                 through the emitter; of any other output: dropped unchecked.
//   LOG           printed as "[level] message" on the error stream.
//   STREAM_START  of an output other than the main one (it names its output):
//                 announced once on the error stream, and its stream id is
//                 remembered so that its CHUNKs are dropped.
//   STREAM_END, END  accepted, nothing printed.
//   ERR           returned as the classified error it reports.
//   anything else refused: "Unexpected frame type in CLI mode: {}".
//
// Shared (std::shared_ptr) by the output streams of one request and safe to call
// from any thread: the set of unprinted streams is guarded by its own mutex.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "trevik/cartridge_runtime/cli_stream_emitter.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/frame.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class CliFrameSender final : public FrameSender {
 public:
  explicit CliFrameSender(CliStreamEmitter emitter) : emitter_(emitter) {}

  // A sender printing to the process's standard output and standard error.
  static std::shared_ptr<CliFrameSender> with_emitter(bool newline);

  // Errors: Protocol "CHUNK frame missing checksum field"; CorruptedData "CHUNK
  // checksum mismatch: expected {computed}, got {carried} (payload {} bytes)";
  // Handler "Failed to decode CBOR payload: {}" and the emitter's errors; Protocol
  // "LOG frame missing required text level" / "... text message" or the frame
  // reader's text for a bad attribution; Classified for an ERR (Protocol when its
  // fields are malformed); Handler "Unexpected frame type in CLI mode: {}".
  common::Result<void, RuntimeError> send(const Frame& frame) override;

 private:
  common::Result<void, RuntimeError> send_chunk(const Frame& frame);
  common::Result<void, RuntimeError> send_log(const Frame& frame);
  void note_stream_start(const Frame& frame);
  bool is_unprinted(const std::string& stream_id);

  std::mutex mu_;
  std::set<std::string> unprinted_ GUARDED_BY(mu_);
  CliStreamEmitter emitter_;
};

}  // namespace trevik::cartridge_runtime
