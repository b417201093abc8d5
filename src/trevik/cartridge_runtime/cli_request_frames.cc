#include "trevik/cartridge_runtime/cli_request_frames.h"

#include <algorithm>
#include <span>
#include <string>

#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cartridge_runtime/cli_dispatch.h"
#include "trevik/cartridge_runtime/stream_id.h"
#include "trevik/cbor_writer.h"

namespace trevik::cartridge_runtime {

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

    auto encoded = encode_cbor(*value);
    if (!encoded.ok()) {
      return common::err(
          RuntimeError::serialize("Failed to encode value: " + encoded.error()));
    }
    const Bytes& data = *encoded;
    std::string stream_id = new_stream_id();
    frames.push_back(Frame::stream_start(request_id, stream_id, *media_urn, std::nullopt));
    // The encoding of any value is at least one byte, so there is always a CHUNK.
    uint64_t index = 0;
    for (size_t at = 0; at < data.size(); at += kCliMaxChunk) {
      size_t n = std::min<size_t>(kCliMaxChunk, data.size() - at);
      std::span<const uint8_t> piece(data.data() + at, n);
      frames.push_back(Frame::chunk(request_id, stream_id, 0, Bytes(piece.begin(), piece.end()),
                                    index++, chunk_checksum(piece)));
    }
    frames.push_back(Frame::stream_end(request_id, stream_id, index));
  }
  frames.push_back(Frame::end(request_id, std::nullopt));
  return frames;
}

}  // namespace trevik::cartridge_runtime
