/*
 * Turns the frames of a request's output streams into terminal output or into an error for the
 * caller. Frames are sorted by type: log lines and main output chunks are checked and passed to
 * the emitter, while the start of a named output records its stream id. Later chunks look that id
 * up and are dropped, so a stream's start must be sent before its chunks. The recorded ids are the
 * state shared between threads under the mutex.
 */
#include "trevik/cartridge_runtime/cli_frame_sender.h"

#include <string>

#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_reader.h"
#include "trevik/remote_error_fields.h"

namespace trevik::cartridge_runtime {

namespace {

using Status = common::Result<void, RuntimeError>;

// The meta entry `key` when it is a text.
const std::string* meta_text(const Frame& frame, const std::string& key) {
  // Null both for a missing entry and for one that is not a text, so callers report the two alike.
  const CborValue* value = frame.meta_value(key);
  return value == nullptr ? nullptr : value->as_text();
}

}  // namespace

std::shared_ptr<CliFrameSender> CliFrameSender::with_emitter(bool newline) {
  return std::make_shared<CliFrameSender>(CliStreamEmitter(newline));
}

Status CliFrameSender::send(const Frame& frame) {
  switch (frame.frame_type) {
    case FrameType::Chunk:
      return send_chunk(frame);
    case FrameType::Log:
      return send_log(frame);
    // The error is handed back as the result of the send and nothing is printed for it.
    case FrameType::Err: {
      auto fields = remote_error_fields(frame);
      if (!fields.ok()) return common::err(RuntimeError::protocol(std::move(fields).error()));
      StreamError::RemoteError remote = std::move(fields).value();
      return common::err(RuntimeError(
          RuntimeError::Classified{std::move(remote.code), remote.attribution_class,
                                   std::move(remote.message), std::move(remote.arg_urn)}));
    }
    case FrameType::StreamStart:
      note_stream_start(frame);
      return {};
    case FrameType::StreamEnd:
    case FrameType::End:
      return {};
    default:
      return common::err(RuntimeError::handler("Unexpected frame type in CLI mode: " +
                                               std::string(frame.frame_type.debug_name())));
  }
}

Status CliFrameSender::send_chunk(const Frame& frame) {
  // This test comes first, so a chunk of an unprinted output cannot fail on its checksum or its
  // contents. A chunk without a payload is then accepted even when it has no checksum.
  if (frame.stream_id && is_unprinted(*frame.stream_id)) return {};
  if (!frame.payload) return {};
  if (!frame.checksum) {
    return common::err(RuntimeError::protocol("CHUNK frame missing checksum field"));
  }
  const Bytes& payload = *frame.payload;
  // Computed over the payload bytes as carried, before decoding. In the message below, "expected"
  // is this computed value and "got" is the one in the frame.
  uint64_t computed = chunk_checksum(payload);
  if (computed != *frame.checksum) {
    return common::err(RuntimeError::corrupted_data("CHUNK checksum mismatch: expected " +
                                                    std::to_string(computed) + ", got " +
                                                    std::to_string(*frame.checksum) + " (payload " +
                                                    std::to_string(payload.size()) + " bytes)"));
  }
  auto item = read_cbor_item(payload);
  if (!item.ok()) {
    return common::err(RuntimeError::handler("Failed to decode CBOR payload: " + item.error()));
  }
  // A CHUNK carries exactly one value; bytes after it would be lost silently.
  if (item->consumed != payload.size()) {
    // If the value takes 8 bytes of a 10-byte payload, the chunk is refused with offset 8 and
    // nothing of it is printed.
    return common::err(RuntimeError::handler(
        "Failed to decode CBOR payload: trailing data after the value at offset " +
        std::to_string(item->consumed)));
  }
  return emitter_.emit_cbor(item->value);
}

Status CliFrameSender::send_log(const Frame& frame) {
  const std::string* level = meta_text(frame, "level");
  if (level == nullptr) {
    return common::err(RuntimeError::protocol("LOG frame missing required text level"));
  }
  const std::string* message = meta_text(frame, "message");
  if (message == nullptr) {
    return common::err(RuntimeError::protocol("LOG frame missing required text message"));
  }
  // A log frame that carries progress skips the attribution checks but is still printed below with
  // its level and message.
  if (!frame.log_progress()) {
    // Only checked: the terminal line shows neither.
    if (auto cls = frame.attribution_class(); !cls.ok()) {
      return common::err(RuntimeError::protocol(std::move(cls).error()));
    }
    if (auto arg = frame.attribution_arg_urn(); !arg.ok()) {
      return common::err(RuntimeError::protocol(std::move(arg).error()));
    }
  }
  emitter_.emit_log(*level, *message);
  return {};
}

void CliFrameSender::note_stream_start(const Frame& frame) {
  if (!frame.output) return;  // the main output
  // Without a stream id there is nothing to remember, but the output is still announced.
  if (frame.stream_id) {
    // The lock covers only the insert and is released before the log line is written. Ids are not
    // removed again, so a stream stays unprinted for the life of the sender.
    std::lock_guard lock(mu_);
    unprinted_.insert(*frame.stream_id);
  }
  emitter_.emit_log("info", "output '" + *frame.output +
                                "' was produced and is not printed: standard output carries the "
                                "main output");
}

// Takes the mutex itself, which is not recursive, so a caller must not already hold it.
bool CliFrameSender::is_unprinted(const std::string& stream_id) {
  std::lock_guard lock(mu_);
  return unprinted_.contains(stream_id);
}

}  // namespace trevik::cartridge_runtime
