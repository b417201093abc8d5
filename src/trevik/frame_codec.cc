/*
 * Turns a Frame into the bytes of one CBOR map and back. Both encoders run write_frame, with one
 * writer or with a head and a tail writer, so their fields and order stay the same. Decoding
 * spreads the map's values over a table indexed by wire key, then moves them into a Frame field by
 * field, and last applies the rules that depend on the frame's kind. Those kind rules are applied
 * on decoding only.
 */
#include "trevik/frame_codec.h"

#include <array>
#include <optional>

#include "trevik/cbor_reader.h"
#include "trevik/cbor_writer.h"

namespace trevik {

namespace {

// These numbers are both wire keys and indexes into the decoder's Table, so kKeyCount must stay
// one above the highest key. A new key also needs its place in write_frame's entry count and
// writes, and in decode_frame.
enum Key : uint64_t {
  kVersion = 0,
  kFrameType = 1,
  kId = 2,
  kSeq = 3,
  kContentType = 4,
  kMeta = 5,
  kPayload = 6,
  kLen = 7,
  kOffset = 8,
  kEof = 9,
  kCap = 10,
  kStreamId = 11,
  kMediaUrn = 12,
  kRoutingId = 13,
  kChunkIndex = 14,
  kChunkCount = 15,
  kChecksum = 16,
  kIsSequence = 17,
  kCancelFlag = 18,
  kCredit = 19,
  kStartFlag = 20,
  kOutput = 21,
  kKeyCount = 22,
};

// Writes the two forms that read_id accepts. The second dereference relies on an id being an
// integer whenever it is not a UUID.
void write_id(CborWriter& w, const MessageId& id) {
  if (const MessageId::UuidBytes* u = id.as_uuid()) {
    w.bytes(*u);
  } else {
    w.uint(*id.as_uint());
  }
}

size_t text_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

}  // namespace

namespace {

// Writes the frame map. With `tail` given, the payload's bytes are left out:
// everything up to its byte-string header goes to `head` and everything after
// the payload to `tail`; otherwise the whole body goes to `head`.
void write_frame(const Frame& f, CborWriter& head, CborWriter* tail) {
  // The map header states the number of entries before any is written, so this count must match
  // the writes below exactly. A CHUNK with stream_id, payload, chunk_index and checksum gives 4 +
  // 4 = 8.
  size_t entries = 4;
  for (bool present :
       {f.content_type.has_value(), f.meta.has_value(), f.payload.has_value(), f.len.has_value(),
        f.offset.has_value(), f.eof.has_value(), f.cap.has_value(), f.stream_id.has_value(),
        f.media_urn.has_value(), f.routing_id.has_value(), f.chunk_index.has_value(),
        f.chunk_count.has_value(), f.checksum.has_value(), f.is_sequence.has_value(),
        f.cancel_flag.has_value(), f.credit.has_value(), f.start_flag.has_value(),
        f.output.has_value()}) {
    entries += present ? 1 : 0;
  }

  CborWriter* w = &head;
  w->map_header(entries);
  w->uint(kVersion);
  w->uint(f.version);
  w->uint(kFrameType);
  w->uint(f.frame_type.wire());
  w->uint(kId);
  write_id(*w, f.id);
  w->uint(kSeq);
  w->uint(f.seq);

  // The lambdas hold w by reference, so once the payload step points w at the tail, the same calls
  // write there. Captured by value, they would keep writing to the head.
  auto text = [&w](Key key, const std::optional<std::string>& v) {
    if (v) w->uint(key), w->text(*v);
  };
  auto number = [&w](Key key, const std::optional<uint64_t>& v) {
    if (v) w->uint(key), w->uint(*v);
  };
  auto flag = [&w](Key key, const std::optional<bool>& v) {
    if (v) w->uint(key), w->boolean(*v);
  };

  text(kContentType, f.content_type);
  // An empty meta is still written, as a map of no entries, and so comes back as an empty meta
  // rather than an absent one.
  if (f.meta) {
    w->uint(kMeta);
    w->map_header(f.meta->size());
    for (const auto& [key, value] : *f.meta) {
      w->text(key);
      // Inside the frame map and the meta map: two levels are open.
      w->value(value, 2);
    }
  }
  if (f.payload) {
    w->uint(kPayload);
    // The header announces the payload's length, so exactly that many bytes must follow head
    // before tail. Without a payload w never moves: the whole map is in head and tail stays empty.
    if (tail) {
      w->bytes_header(f.payload->size());
      w = tail;
    } else {
      w->bytes(*f.payload);
    }
  }
  number(kLen, f.len);
  number(kOffset, f.offset);
  flag(kEof, f.eof);
  text(kCap, f.cap);
  text(kStreamId, f.stream_id);
  text(kMediaUrn, f.media_urn);
  if (f.routing_id) w->uint(kRoutingId), write_id(*w, *f.routing_id);
  number(kChunkIndex, f.chunk_index);
  number(kChunkCount, f.chunk_count);
  number(kChecksum, f.checksum);
  flag(kIsSequence, f.is_sequence);
  flag(kCancelFlag, f.cancel_flag);
  number(kCredit, f.credit);
  flag(kStartFlag, f.start_flag);
  text(kOutput, f.output);
}

// An estimate, since each meta entry counts as 32 bytes whatever its size. The payload is left out
// because only encode_frame passes its bytes through a writer.
size_t size_hint(const Frame& f) {
  size_t hint = 64 + text_size(f.content_type) + text_size(f.cap) + text_size(f.stream_id) +
                text_size(f.media_urn) + text_size(f.output);
  if (f.meta) hint += 32 * f.meta->size();
  return hint;
}

// write_frame returns nothing, so a text or meta value that the writer cannot encode comes to
// light only here, as the error of finish().
common::Result<Bytes, CborError> finished(CborWriter&& w) {
  common::Result<Bytes, std::string> out = std::move(w).finish();
  if (!out.ok()) return common::err(CborError::encode(std::move(out).error()));
  return std::move(out).value();
}

}  // namespace

common::Result<Bytes, CborError> encode_frame(const Frame& f) {
  CborWriter w(size_hint(f) + (f.payload ? f.payload->size() : 0));
  write_frame(f, w, nullptr);
  return finished(std::move(w));
}

common::Result<FrameBodyParts, CborError> encode_frame_parts(const Frame& f) {
  CborWriter head(size_hint(f));
  CborWriter tail(64);
  write_frame(f, head, &tail);
  auto head_bytes = finished(std::move(head));
  if (!head_bytes.ok()) return common::err(std::move(head_bytes).error());
  auto tail_bytes = finished(std::move(tail));
  if (!tail_bytes.ok()) return common::err(std::move(tail_bytes).error());
  FrameBodyParts parts;
  parts.head = std::move(head_bytes).value();
  if (f.payload) parts.payload = *f.payload;
  parts.tail = std::move(tail_bytes).value();
  return parts;
}

namespace {

common::Err<CborError> invalid(std::string text) {
  return common::err(CborError::invalid_frame(std::move(text)));
}

// Fields picked out of the frame map by key; the last entry of a repeated key wins.
using Table = std::array<std::optional<CborValue>, kKeyCount>;

// An id or routing id: a non-negative integer or a 16-byte string.
common::Result<MessageId, CborError> read_id(const CborValue& v, bool routing) {
  const char* name = routing ? "routing_id" : "id";
  if (const CborInt* i = v.as_integer()) {
    if (i->is_negative()) {
      return invalid(std::string(name) + ": negative integer " + i->to_string());
    }
    return MessageId::uint(i->raw());
  }
  if (const Bytes* b = v.as_bytes()) {
    // The size must be checked before the copy below, which would run past the end of u for a
    // longer string.
    if (b->size() != 16) {
      return invalid(std::string(name) +
                     (routing ? ": byte string must be exactly 16 bytes, got "
                              : ": byte string must be exactly 16 bytes for a UUID, got ") +
                     std::to_string(b->size()));
    }
    MessageId::UuidBytes u;
    std::copy(b->begin(), b->end(), u.begin());
    return MessageId::uuid(u);
  }
  return invalid(std::string(name) + ": must be a 16-byte UUID or a uint, got " + v.debug_string());
}

const char* unsigned_field_name(Key key) {
  switch (key) {
    case kSeq:
      return "seq";
    case kLen:
      return "len";
    case kOffset:
      return "offset";
    case kChunkIndex:
      return "chunk_index";
    case kChunkCount:
      return "chunk_count";
    case kChecksum:
      return "checksum";
    case kCredit:
      return "credit";
    default:
      return "field";
  }
}

// An unsigned field: an integer gives the value, another type reads as absent, and
// a negative integer is refused rather than wrapped into a huge count.
common::Result<std::optional<uint64_t>, CborError> read_unsigned(const Table& t, Key key) {
  if (!t[key]) return std::optional<uint64_t>();
  const CborInt* i = t[key]->as_integer();
  if (i == nullptr) return std::optional<uint64_t>();
  if (i->is_negative()) {
    return invalid(std::string(unsigned_field_name(key)) + ": negative integer " + i->to_string());
  }
  return std::optional<uint64_t>(i->raw());
}

// Moves the string out of the table, so each key can be read just once. A value of another type
// reads as absent, not as an error.
std::optional<std::string> read_text(Table& t, Key key) {
  if (!t[key] || t[key]->as_text() == nullptr) return std::nullopt;
  return std::move(*t[key]->as_text());
}

std::optional<bool> read_flag(const Table& t, Key key) {
  if (!t[key]) return std::nullopt;
  return t[key]->as_bool();
}

}  // namespace

common::Result<Frame, CborError> decode_frame(std::span<const uint8_t> body) {
  common::Result<CborItem, std::string> item = read_cbor_item(body);
  if (!item.ok()) return common::err(CborError::decode(std::move(item).error()));
  CborValue& root = item->value;
  CborValue::Map* map = root.as_map();
  if (map == nullptr) return invalid("expected map");

  Table t;
  for (CborValue::Entry& e : *map) {
    const CborInt* k = e.first.as_integer();
    // Entries whose key is not an integer from 0 to 21 are skipped rather than refused; the test
    // also keeps the index inside the table.
    if (k == nullptr || k->is_negative() || k->raw() >= kKeyCount) continue;
    // A repeated key overwrites before any type check: seq sent as 5 and then as text ends as the
    // text, which read_unsigned treats as absent, so f.seq becomes 0.
    t[k->raw()] = std::move(e.second);
  }

  // Version: one byte; a larger number is not some other version.
  if (!t[kVersion] || t[kVersion]->as_integer() == nullptr) return invalid("missing version");
  const CborInt version = *t[kVersion]->as_integer();
  // Tested before the cast to a byte, which would turn 262 into 6. Any version from 0 to 255
  // passes; it is not compared with kProtocolVersion here.
  if (version.is_negative() || version.raw() > 0xFF) {
    return invalid("invalid version: " + version.to_string());
  }

  if (!t[kFrameType] || t[kFrameType]->as_integer() == nullptr) {
    return invalid("missing frame_type");
  }
  const CborInt wire_type = *t[kFrameType]->as_integer();
  std::optional<FrameType> type;
  // A negative number leaves type empty and so shares the error of 2 and of numbers above 15.
  if (!wire_type.is_negative()) type = FrameType::from_wire(wire_type.raw());
  if (!type) return invalid("invalid frame_type: " + wire_type.to_string());

  if (!t[kId]) return invalid("missing id");
  common::Result<MessageId, CborError> id = read_id(*t[kId], false);
  if (!id.ok()) return common::err(std::move(id).error());

  Frame f(*type, std::move(id).value());
  f.version = static_cast<uint8_t>(version.raw());

  common::Result<std::optional<uint64_t>, CborError> seq = read_unsigned(t, kSeq);
  if (!seq.ok()) return common::err(std::move(seq).error());
  f.seq = seq->value_or(0);

  f.content_type = read_text(t, kContentType);
  f.cap = read_text(t, kCap);
  f.stream_id = read_text(t, kStreamId);
  f.media_urn = read_text(t, kMediaUrn);

  // Meta that is not a map reads as absent, and entries whose key is not text are dropped. For a
  // repeated key the last value wins, as in the frame map.
  if (t[kMeta] && t[kMeta]->as_map() != nullptr) {
    Meta meta;
    for (CborValue::Entry& e : *t[kMeta]->as_map()) {
      if (std::string* key = e.first.as_text())
        meta.insert_or_assign(std::move(*key), std::move(e.second));
    }
    f.meta = std::move(meta);
  }

  if (t[kPayload] && t[kPayload]->as_bytes() != nullptr)
    f.payload = std::move(*t[kPayload]->as_bytes());

  for (auto [key, field] :
       {std::pair{kLen, &f.len}, std::pair{kOffset, &f.offset},
        std::pair{kChunkIndex, &f.chunk_index}, std::pair{kChunkCount, &f.chunk_count},
        std::pair{kChecksum, &f.checksum}, std::pair{kCredit, &f.credit}}) {
    common::Result<std::optional<uint64_t>, CborError> v = read_unsigned(t, key);
    if (!v.ok()) return common::err(std::move(v).error());
    *field = *v;
  }

  f.eof = read_flag(t, kEof);
  f.is_sequence = read_flag(t, kIsSequence);
  f.cancel_flag = read_flag(t, kCancelFlag);
  f.start_flag = read_flag(t, kStartFlag);

  // Unlike most optional fields, a routing_id of the wrong type fails the frame. It is half of the
  // flow key, so reading it as absent would put the frame in another flow.
  if (t[kRoutingId]) {
    common::Result<MessageId, CborError> routing = read_id(*t[kRoutingId], true);
    if (!routing.ok()) return common::err(std::move(routing).error());
    f.routing_id = std::move(routing).value();
  }

  if (t[kOutput]) {
    if (t[kOutput]->as_text() == nullptr) {
      return invalid("output (key 21) must be a text string, got " + t[kOutput]->debug_string());
    }
    f.output = std::move(*t[kOutput]->as_text());
  }

  if (f.output) {
    if (f.frame_type != FrameType::StreamStart) {
      return invalid(std::string(f.frame_type.as_str()) +
                     " frame carries output (key 21), which only STREAM_START may");
    }
    // Only a STREAM_START gets here, and the switch below has no case for it, so returning early
    // skips no rule.
    return f;
  }

  switch (f.frame_type) {
    // Only presence is tested: a chunk_index sent as text was read as absent and fails here, while
    // the checksum is not compared with the payload.
    case FrameType::Chunk:
      if (!f.chunk_index) return invalid("CHUNK frame missing required field: chunk_index");
      if (!f.checksum) return invalid("CHUNK frame missing required field: checksum");
      break;
    case FrameType::Credit:
      if (!f.credit) return invalid("CREDIT frame missing required field: credit");
      break;
    case FrameType::Policy: {
      // host_policy() works on the filled frame, so meta must be set by now. It gives a value for
      // every POLICY frame, which makes the dereference below valid.
      std::optional<common::Result<NetworkPolicy, std::string>> policy = f.host_policy();
      if (!policy->ok()) return invalid(std::move(*policy).error());
      break;
    }
    default:
      break;
  }
  return f;
}

}  // namespace trevik
