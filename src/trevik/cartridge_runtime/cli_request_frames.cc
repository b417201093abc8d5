/*
 * Turns an encoded argument array into the frame sequence of a request, so that a command-line run
 * can feed an op the way a host does. Each usable element is cut into encoded pieces first and
 * then wrapped in its own stream, and a single END closes the request. The frames are gathered in
 * one vector and handed over complete; an encoding failure drops those already made.
 */
#include "trevik/cartridge_runtime/cli_request_frames.h"

#include <algorithm>
#include <string>

#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cartridge_runtime/cli_dispatch.h"
#include "trevik/cartridge_runtime/stream_id.h"
#include "trevik/cbor_writer.h"

namespace trevik::cartridge_runtime {

namespace {

// Where to cut `text` at most `limit` bytes after `from` without splitting a
// character (a cut never lands on a continuation byte).
size_t text_cut(const std::string& text, size_t from, size_t limit) {
  // With limit 4 and the text "abcéd", whose é fills bytes 3 and 4, the cut first falls on byte 4,
  // a continuation byte, and moves back to 3, so the next piece starts with the whole é.
  size_t cut = std::min(text.size(), from + limit);
  if (cut == text.size()) return cut;
  // The walk back stops at `from`, and that result is replaced by the plain cut: returning `from`
  // itself would leave the loop in value_pieces standing still for ever.
  size_t back = cut;
  while (back > from && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
  // Not valid UTF-8 at all: cut where the limit falls.
  return back > from ? back : cut;
}

common::Result<Bytes, RuntimeError> encoded(const CborValue& value) {
  auto bytes = encode_cbor(value);
  if (!bytes.ok()) {
    return common::err(RuntimeError::serialize("Failed to encode value: " + bytes.error()));
  }
  return std::move(bytes).value();
}

// The CHUNK payloads of one argument value, each one CBOR item, at least one.
common::Result<std::vector<Bytes>, RuntimeError> value_pieces(const CborValue& value) {
  std::vector<Bytes> pieces;
  // The limit counts the content of the string; the CBOR head that encoding adds comes on top. A
  // value of exactly kCliMaxChunk bytes, or an empty one, takes the whole-value path below, while
  // one byte more gives two pieces, the second holding a single byte.
  if (const Bytes* data = value.as_bytes(); data != nullptr && data->size() > kCliMaxChunk) {
    for (size_t at = 0; at < data->size(); at += kCliMaxChunk) {
      size_t n = std::min<size_t>(kCliMaxChunk, data->size() - at);
      auto piece = encoded(CborValue::bytes(Bytes(data->begin() + at, data->begin() + at + n)));
      if (!piece.ok()) return common::err(std::move(piece).error());
      pieces.push_back(std::move(piece).value());
    }
    return pieces;
  }
  if (const std::string* text = value.as_text(); text != nullptr && text->size() > kCliMaxChunk) {
    for (size_t at = 0; at < text->size();) {
      size_t cut = text_cut(*text, at, kCliMaxChunk);
      auto piece = encoded(CborValue::text(text->substr(at, cut - at)));
      if (!piece.ok()) return common::err(std::move(piece).error());
      pieces.push_back(std::move(piece).value());
      at = cut;
    }
    return pieces;
  }
  auto whole = encoded(value);
  if (!whole.ok()) return common::err(std::move(whole).error());
  pieces.push_back(std::move(whole).value());
  return pieces;
}

}  // namespace

common::Result<std::vector<Frame>, RuntimeError> cli_request_frames(const Bytes& payload,
                                                                    const MessageId& request_id) {
  auto elements = decode_argument_array(payload);
  if (!elements.ok()) return common::err(std::move(elements).error());

  std::vector<Frame> frames;
  for (const CborValue& element : *elements) {
    const CborValue::Map* entries = element.as_map();
    if (entries == nullptr) continue;
    const std::string* media_urn = argument_media_urn(*entries);
    const CborValue* value = argument_value(*entries);
    if (media_urn == nullptr || value == nullptr) continue;

    // Encoded before the stream is opened, so the number of pieces is settled and any failure is
    // known before this element adds a frame.
    auto pieces = value_pieces(*value);
    if (!pieces.ok()) return common::err(std::move(pieces).error());
    std::string stream_id = new_stream_id();
    frames.push_back(Frame::stream_start(request_id, stream_id, *media_urn, std::nullopt));
    uint64_t index = 0;
    for (Bytes& piece : *pieces) {
      // Summed in a statement of its own, because the next call moves the piece away and the order
      // in which arguments are evaluated is not fixed.
      uint64_t sum = chunk_checksum(piece);
      frames.push_back(Frame::chunk(request_id, stream_id, 0, std::move(piece), index++, sum));
    }
    // By now `index` is the number of chunks: three pieces are numbered 0, 1 and 2, and the end
    // frame carries 3.
    frames.push_back(Frame::stream_end(request_id, stream_id, index));
  }
  // Sent even when no element was usable; the request is then this one frame.
  frames.push_back(Frame::end(request_id, std::nullopt));
  return frames;
}

}  // namespace trevik::cartridge_runtime
