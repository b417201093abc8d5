/*
 * Builds the protocol's frames and reads typed values back out of them. The factories move their
 * by-value arguments into the frame, and those that can refuse their input return a Result and
 * check it before building anything. The readers look keys up through meta_value and assume
 * nothing about the metadata: a wrong frame kind, a missing key or a wrong CBOR type gives an
 * absent value or an error text. The metadata keys written by the factories are the ones the
 * readers ask for, so both sides must change together.
 */
#include "trevik/frame.h"

#include "trevik/blank.h"
#include "urn/cap_urn.h"
#include "urn/unicode.h"

namespace trevik {

namespace {

common::Err<FramePreconditionError> broken(std::string text) {
  return common::err(FramePreconditionError{std::move(text)});
}

CborValue text_value(std::string_view s) { return CborValue::text(std::string(s)); }

}  // namespace

Frame::Frame(FrameType type, MessageId message_id) : frame_type(type), id(std::move(message_id)) {}

// Null stands both for a frame without meta and for a missing key, so readers need one check. The
// pointer leads into this frame's own map and must not outlive the frame or a change of its meta.
const CborValue* Frame::meta_value(const std::string& key) const {
  if (!meta) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &it->second;
}

Frame Frame::hello_with_manifest(const Limits& limits, Bytes manifest, Bytes pools_json) {
  // HELLO belongs to the connection and not to a request, so it carries the fixed id 0.
  Frame f(FrameType::Hello, MessageId::uint(0));
  f.meta = Meta{
      {"max_frame", CborValue::uint(limits.max_frame)},
      {"max_chunk", CborValue::uint(limits.max_chunk)},
      {"max_reorder_buffer", CborValue::uint(limits.max_reorder_buffer)},
      {"initial_credit", CborValue::uint(limits.initial_credit)},
      {"version", CborValue::uint(kProtocolVersion)},
      {"manifest", CborValue::bytes(std::move(manifest))},
      {"pools", CborValue::bytes(std::move(pools_json))},
  };
  return f;
}

common::Result<Frame, FramePreconditionError> Frame::req(MessageId id, std::string cap,
                                                         Bytes payload, std::string content_type) {
  // The text is carried exactly as written; it only has to parse.
  if (!urn::CapUrn::from_string(cap).ok()) {
    return common::err(FramePreconditionError{"Invalid cap URN: '" + cap + "'"});
  }
  Frame f(FrameType::Req, std::move(id));
  f.content_type = std::move(content_type);
  f.payload = std::move(payload);
  f.cap = std::move(cap);
  return f;
}

Frame Frame::stream_start(MessageId id, std::string stream_id, std::string media_urn,
                          std::optional<bool> is_sequence) {
  Frame f(FrameType::StreamStart, std::move(id));
  f.stream_id = std::move(stream_id);
  f.media_urn = std::move(media_urn);
  // An unset flag stays unset in the frame and does not become false.
  f.is_sequence = is_sequence;
  return f;
}

Frame Frame::chunk(MessageId id, std::string stream_id, uint64_t seq, Bytes payload,
                   uint64_t chunk_index, uint64_t checksum) {
  Frame f(FrameType::Chunk, std::move(id));
  // Provisional on the sending side: CHUNK is a data-flow frame, so SeqAssigner overwrites seq
  // with the flow's next number when the frame passes OutgoingFlows::prepare. chunk_index is not
  // touched there.
  f.seq = seq;
  f.stream_id = std::move(stream_id);
  f.payload = std::move(payload);
  f.chunk_index = chunk_index;
  f.checksum = checksum;
  return f;
}

Frame Frame::stream_end(MessageId id, std::string stream_id, uint64_t chunk_count) {
  Frame f(FrameType::StreamEnd, std::move(id));
  f.stream_id = std::move(stream_id);
  f.chunk_count = chunk_count;
  return f;
}

Frame Frame::end(MessageId id, std::optional<Bytes> payload) {
  Frame f(FrameType::End, std::move(id));
  f.eof = true;
  // No payload and an empty payload remain two different things.
  f.payload = std::move(payload);
  return f;
}

Frame Frame::end_ok(MessageId id, std::optional<Bytes> payload) {
  Frame f = end(std::move(id), std::move(payload));
  // Sets the whole map, which end() left unset. end_ok_with relies on this when it dereferences
  // f.meta without a check.
  f.meta = Meta{{"exit_code", CborValue::uint(0)}};
  return f;
}

Frame Frame::end_ok_with(MessageId id, std::optional<Bytes> payload, std::optional<double> progress,
                         std::optional<std::string> message) {
  Frame f = end_ok(std::move(id), std::move(payload));
  // An absent progress or message adds no key, so a receiver sees a missing entry and not a
  // default value.
  if (progress) (*f.meta)["progress"] = CborValue::floating(*progress);
  if (message) (*f.meta)["message"] = CborValue::text(std::move(*message));
  return f;
}

common::Result<Frame, FramePreconditionError> Frame::err(MessageId id, std::string code,
                                                         AttributionClass cls, std::string message,
                                                         std::optional<std::string> arg_urn) {
  // The checks come before the moves below, so no half-built frame exists when one of them fails.
  if (is_blank(code)) return broken("ERR code must be nonempty");
  if (is_blank(message)) return broken("ERR message must be nonempty");
  if (arg_urn && arg_urn->empty()) return broken("ERR arg_urn must be nonempty when present");
  Frame f(FrameType::Err, std::move(id));
  // The code is stored as given, but the message goes through to_printable_text, so the text in
  // the frame may differ from the argument.
  Meta meta{
      {"code", CborValue::text(std::move(code))},
      {"attribution_class", text_value(cls.wire_word())},
      {"message", CborValue::text(urn::unicode::to_printable_text(message))},
  };
  if (arg_urn) meta.emplace("arg_urn", CborValue::text(std::move(*arg_urn)));
  f.meta = std::move(meta);
  return f;
}

common::Result<Frame, FramePreconditionError> Frame::log(MessageId id, std::string level,
                                                         AttributionClass cls, std::string message,
                                                         std::optional<std::string> arg_urn) {
  if (is_blank(level)) return broken("LOG level must be nonempty");
  // With this level is_progress_log would take the frame for a progress report, and
  // attribution_class would then refuse to read the class stored below.
  if (level == "progress") return broken("progress logs must use Frame::progress");
  if (is_blank(message)) return broken("LOG message must be nonempty");
  if (arg_urn && arg_urn->empty()) return broken("LOG arg_urn must be nonempty when present");
  Frame f(FrameType::Log, std::move(id));
  Meta meta{
      {"level", CborValue::text(std::move(level))},
      {"message", CborValue::text(urn::unicode::to_printable_text(message))},
      {"attribution_class", text_value(cls.wire_word())},
  };
  if (arg_urn) meta.emplace("arg_urn", CborValue::text(std::move(*arg_urn)));
  f.meta = std::move(meta);
  return f;
}

Frame Frame::progress(MessageId id, std::string message, float progress) {
  Frame f(FrameType::Log, std::move(id));
  // No attribution_class is written, which matches the attribution readers: they turn progress
  // logs away. Widening the float to double is exact, so narrowing it again in log_progress gives
  // back the same number.
  f.meta = Meta{
      {"level", CborValue::text("progress")},
      {"message", CborValue::text(urn::unicode::to_printable_text(message))},
      {"progress", CborValue::floating(static_cast<double>(progress))},
  };
  return f;
}

Frame Frame::credit_frame(MessageId id, std::optional<std::string> stream_id, uint64_t credit,
                          bool response) {
  Frame f(FrameType::Credit, std::move(id));
  f.credit = credit;
  // A CreditRouter cannot place a frame without a stream id while the request has several gates;
  // the credit then goes nowhere.
  f.stream_id = std::move(stream_id);
  f.meta = Meta{{"credit_dir", CborValue::text(response ? "response" : "request")}};
  return f;
}

Frame Frame::cancel(MessageId id, const CancelReason& reason) {
  Frame f(FrameType::Cancel, std::move(id));
  Meta meta;
  // Each field is added on its own, so a reason may carry a message without a code.
  if (reason.code) meta.emplace("code", CborValue::text(*reason.code));
  if (reason.attribution_class) {
    meta.emplace("attribution_class", text_value(reason.attribution_class->wire_word()));
  }
  if (reason.message) meta.emplace("message", CborValue::text(*reason.message));
  // A reason with none of these fields leaves meta unset instead of storing an empty map;
  // cancel_flag is copied either way.
  if (!meta.empty()) f.meta = std::move(meta);
  f.cancel_flag = reason.cancel_flag;
  return f;
}

// The integer is handed out unconverted, so a version of 0 reaches the caller, whereas the limit
// readers turn a 0 into an absent value.
std::optional<CborInt> Frame::hello_version() const {
  if (frame_type != FrameType::Hello) return std::nullopt;
  const CborValue* v = meta_value("version");
  if (v == nullptr || v->as_integer() == nullptr) return std::nullopt;
  return *v->as_integer();
}

namespace {

// A limit of 0 is treated like a missing one, as is a value that is not an integer or does not fit
// uint64_t. With max_chunk 0 in the HELLO, hello_max_chunk returns nullopt, so callers that get a
// value can rely on at least 1.
std::optional<uint64_t> hello_limit(const Frame& f, const char* key) {
  if (f.frame_type != FrameType::Hello) return std::nullopt;
  const CborValue* v = f.meta_value(key);
  if (v == nullptr || v->as_integer() == nullptr) return std::nullopt;
  std::optional<uint64_t> n = v->as_integer()->to_u64();
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Returns a copy that outlives the frame. A code stored as a number is not converted to text; it
// counts as absent.
std::optional<std::string> err_text(const Frame& f, const char* key) {
  if (f.frame_type != FrameType::Err) return std::nullopt;
  const CborValue* v = f.meta_value(key);
  if (v == nullptr || v->as_text() == nullptr) return std::nullopt;
  return *v->as_text();
}

// Separates the two uses of LOG frames. The level must match exactly; a LOG whose level is missing
// or not text counts as an ordinary log, so the attribution readers still accept it.
bool is_progress_log(const Frame& f) {
  if (f.frame_type != FrameType::Log) return false;
  const CborValue* level = f.meta_value("level");
  return level != nullptr && level->as_text() != nullptr && *level->as_text() == "progress";
}

}  // namespace

std::optional<uint64_t> Frame::hello_max_frame() const { return hello_limit(*this, "max_frame"); }

std::optional<uint64_t> Frame::hello_max_chunk() const { return hello_limit(*this, "max_chunk"); }

std::optional<uint64_t> Frame::hello_max_reorder_buffer() const {
  return hello_limit(*this, "max_reorder_buffer");
}

std::optional<uint64_t> Frame::hello_initial_credit() const {
  return hello_limit(*this, "initial_credit");
}

std::optional<std::string> Frame::error_code() const { return err_text(*this, "code"); }

std::optional<std::string> Frame::error_message() const { return err_text(*this, "message"); }

std::optional<float> Frame::log_progress() const {
  if (!is_progress_log(*this)) return std::nullopt;
  const CborValue* v = meta_value("progress");
  if (v == nullptr) return std::nullopt;
  if (std::optional<double> d = v->as_float()) return static_cast<float>(*d);
  // An integer 1 is accepted as well and gives 1.0f. The range is not checked: 2.5 comes back as
  // 2.5.
  if (const CborInt* i = v->as_integer()) return static_cast<float>(i->to_double());
  return std::nullopt;
}

// The class is mandatory on ERR and ordinary LOG frames, so a missing one is an error here, with a
// text that says which check failed.
common::Result<AttributionClass, std::string> Frame::attribution_class() const {
  if ((frame_type != FrameType::Err && frame_type != FrameType::Log) || is_progress_log(*this)) {
    return common::err(std::string(frame_type.debug_name()) + " frames do not carry attribution");
  }
  const CborValue* v = meta_value("attribution_class");
  if (v == nullptr || v->as_text() == nullptr) {
    return common::err(std::string("frame missing required text attribution_class"));
  }
  std::optional<AttributionClass> cls = AttributionClass::from_wire(*v->as_text());
  if (!cls) return common::err("unknown attribution_class '" + *v->as_text() + "'");
  return *cls;
}

common::Result<std::optional<std::string>, std::string> Frame::attribution_arg_urn() const {
  if ((frame_type != FrameType::Err && frame_type != FrameType::Log) || is_progress_log(*this)) {
    return common::err(std::string(frame_type.debug_name()) +
                       " frames do not carry diagnostic argument attribution");
  }
  const CborValue* v = meta_value("arg_urn");
  // Unlike the class, the argument is optional: a missing key is a success that holds nullopt, not
  // an error.
  if (v == nullptr) return std::optional<std::string>();
  if (v->as_text() == nullptr) {
    return common::err(std::string("diagnostic arg_urn must be text when present"));
  }
  if (is_blank(*v->as_text())) {
    return common::err(std::string("diagnostic arg_urn must not be empty"));
  }
  return std::optional<std::string>(*v->as_text());
}

// The result has two layers. An outer nullopt means the frame is not a POLICY frame at all; an
// inner error means it is one, but its network entry is missing, not text or not a known policy.
// Callers must test the outer layer first.
std::optional<common::Result<NetworkPolicy, std::string>> Frame::host_policy() const {
  using R = common::Result<NetworkPolicy, std::string>;
  if (frame_type != FrameType::Policy) return std::nullopt;
  const CborValue* v = meta_value("network");
  if (v == nullptr)
    return R(common::err(std::string("POLICY frame missing required meta.network")));
  if (v->as_text() == nullptr) {
    return R(common::err("POLICY frame's meta.network is not text: " + v->debug_string()));
  }
  std::optional<NetworkPolicy> p = network_policy_from_wire(*v->as_text());
  if (!p) {
    return R(common::err("POLICY frame's meta.network names no network policy: '" + *v->as_text() +
                         "'"));
  }
  return R(*p);
}

}  // namespace trevik
