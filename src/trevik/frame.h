// Frame: one unit of the host-cartridge protocol (request, argument stream, result,
// log line, error, credit grant, cancellation, policy announcement).
//
// A frame is a plain value: copies are deep (meta included), and frames move
// between threads without locks. Every field but the four header fields is
// optional, and absent means not on the wire at all. The constructors below build
// every frame the cartridge sends; the accessors read typed values out of received
// frames without changing them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "trevik/attribution_class.h"
#include "trevik/cancel_reason.h"
#include "trevik/cbor_value.h"
#include "trevik/frame_type.h"
#include "trevik/limits.h"
#include "trevik/message_id.h"
#include "trevik/policy.h"

namespace trevik {

// The frame format and protocol version that this side speaks.
inline constexpr uint8_t kProtocolVersion = 6;

// Named per-kind values, kept in the byte order of their keys.
using Meta = std::map<std::string, CborValue>;

// A constructor's precondition failed: the caller passed values that no frame may
// carry. No frame was built; `text` says which rule broke.
struct FramePreconditionError {
  std::string text;
  const std::string& to_string() const { return text; }
  bool operator==(const FramePreconditionError&) const = default;
};

struct Frame {
  // Header fields (always on the wire).
  uint8_t version = kProtocolVersion;
  FrameType frame_type;
  MessageId id;
  uint64_t seq = 0;  // stamped by the writer; constructors leave 0

  std::optional<std::string> content_type;  // REQ payload type
  std::optional<Meta> meta;                 // per-kind named values
  std::optional<Bytes> payload;             // data of REQ, CHUNK, END
  std::optional<uint64_t> len;              // carried unchanged
  std::optional<uint64_t> offset;           // carried unchanged
  std::optional<bool> eof;                  // true on every END built here
  std::optional<std::string> cap;           // cap URN text a REQ asks for
  std::optional<std::string> stream_id;     // STREAM_START, CHUNK, STREAM_END, CREDIT
  std::optional<std::string> media_urn;     // media URN of a stream (STREAM_START)
  std::optional<MessageId> routing_id;      // second half of the flow key
  std::optional<uint64_t> chunk_index;      // CHUNK
  std::optional<uint64_t> chunk_count;      // STREAM_END
  std::optional<uint64_t> checksum;         // CHUNK payload checksum
  std::optional<bool> is_sequence;          // STREAM_START: items emitted one by one
  std::optional<bool> cancel_flag;          // CANCEL, carried along
  std::optional<uint64_t> credit;           // CREDIT: chunks granted
  std::optional<bool> start_flag;           // STREAM_START, carried along
  std::optional<std::string> output;        // STREAM_START: cap output name

  // A bare frame: version 6, seq 0, every optional field absent.
  Frame(FrameType type, MessageId message_id);

  bool operator==(const Frame&) const = default;

  FlowKey flow_key() const { return FlowKey{id, routing_id}; }

  // ---- Constructors. Each writes version 6 and seq 0 (CHUNK takes seq), leaves
  // routing_id absent and every field it does not name absent.

  // HELLO with id Uint 0 and meta "max_frame", "max_chunk", "max_reorder_buffer",
  // "initial_credit", "version" 6, "manifest" and "pools". `pools_json` is the
  // compact JSON text of the pool states.
  static Frame hello_with_manifest(const Limits& limits, Bytes manifest, Bytes pools_json);

  // REQ carrying `cap` exactly as written, the payload (present even when empty)
  // and the content type.
  static common::Result<Frame, FramePreconditionError> req(MessageId id, std::string cap,
                                                           Bytes payload, std::string content_type);

  static Frame stream_start(MessageId id, std::string stream_id, std::string media_urn,
                            std::optional<bool> is_sequence);
  static Frame chunk(MessageId id, std::string stream_id, uint64_t seq, Bytes payload,
                     uint64_t chunk_index, uint64_t checksum);
  static Frame stream_end(MessageId id, std::string stream_id, uint64_t chunk_count);

  // END with eof true and no meta.
  static Frame end(MessageId id, std::optional<Bytes> payload);
  // As end(), plus meta "exit_code" 0.
  static Frame end_ok(MessageId id, std::optional<Bytes> payload);
  // As end_ok(), plus meta "progress" and "message" for those given.
  static Frame end_ok_with(MessageId id, std::optional<Bytes> payload,
                           std::optional<double> progress, std::optional<std::string> message);

  // Messages of ERR, LOG and progress frames may carry text from the network:
  // each is sent as urn::unicode::to_printable_text makes it (well-formed UTF-8,
  // control characters escaped), so that it can always be encoded and never
  // drives a terminal that shows it.
  //
  // ERR with meta "code", "attribution_class", "message" and "arg_urn" when given.
  // Refused: a blank code or message (empty or white space only), an empty arg_urn.
  static common::Result<Frame, FramePreconditionError> err(MessageId id, std::string code,
                                                           AttributionClass cls,
                                                           std::string message,
                                                           std::optional<std::string> arg_urn);
  // LOG with meta "level", "message", "attribution_class" and "arg_urn" when given.
  // Refused: a blank level, the level "progress", a blank message, an empty arg_urn.
  static common::Result<Frame, FramePreconditionError> log(MessageId id, std::string level,
                                                           AttributionClass cls,
                                                           std::string message,
                                                           std::optional<std::string> arg_urn);
  // Progress LOG: meta "level" "progress", "message", "progress" (widened to double).
  static Frame progress(MessageId id, std::string message, float progress);
  // CREDIT granting `credit` chunks; meta "credit_dir" "response" or "request".
  // (Named credit_frame because `credit` is the field it fills.)
  static Frame credit_frame(MessageId id, std::optional<std::string> stream_id, uint64_t credit,
                            bool response);
  // CANCEL: meta "code", "attribution_class", "message" for each the reason has (no
  // meta at all when it has none), and cancel_flag always.
  static Frame cancel(MessageId id, const CancelReason& reason);

  // ---- Accessors.

  // HELLO meta "version" when it is an integer, as received: an out-of-range
  // number stays itself, so a mismatch can name what the peer sent.
  std::optional<CborInt> hello_version() const;
  // HELLO meta limit when it is an integer from 1 to 2^64-1; otherwise absent.
  std::optional<uint64_t> hello_max_frame() const;
  std::optional<uint64_t> hello_max_chunk() const;
  std::optional<uint64_t> hello_max_reorder_buffer() const;
  std::optional<uint64_t> hello_initial_credit() const;

  // ERR meta "code" / "message" when it is text (the empty text included).
  std::optional<std::string> error_code() const;
  std::optional<std::string> error_message() const;

  // Progress LOG value: meta "progress" as a float (narrowed) or an integer (converted).
  std::optional<float> log_progress() const;

  // The class of an ERR or ordinary LOG frame, or the text of what is wrong.
  common::Result<AttributionClass, std::string> attribution_class() const;
  // The argument URN of an ERR or ordinary LOG frame (absent when not given), or
  // the text of what is wrong. The text is returned untrimmed.
  common::Result<std::optional<std::string>, std::string> attribution_arg_urn() const;

  std::optional<CancelReason> cancel_reason() const { return CancelReason::of_frame(*this); }

  // For a POLICY frame, the policy it names or the text of what is wrong; absent
  // for any other kind.
  std::optional<common::Result<NetworkPolicy, std::string>> host_policy() const;

  // The meta value under `key`, or null.
  const CborValue* meta_value(const std::string& key) const;
};

}  // namespace trevik
