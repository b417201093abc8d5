/*
 * Verifies the checksum of a received CHUNK, decodes its payload and words the errors of streams
 * that end early or start twice. The steps are independent and stateless: decoding does not check
 * the checksum.
 */
#include "trevik/cartridge_runtime/chunk_item.h"

#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_reader.h"

namespace trevik::cartridge_runtime {

std::optional<StreamError> chunk_checksum_fault(const Frame& chunk) {
  // Tested first, so a frame without a checksum is refused before its payload is read.
  if (!chunk.checksum) return StreamError::protocol("CHUNK frame missing required checksum field");
  uint64_t actual = chunk_checksum(*chunk.payload);
  if (actual != *chunk.checksum) {
    return StreamError::protocol("Checksum mismatch: expected=" + std::to_string(*chunk.checksum) +
                                 ", actual=" + std::to_string(actual));
  }
  return std::nullopt;
}

common::Result<CborValue, StreamError> decode_chunk_value(const Bytes& payload) {
  auto item = read_cbor_item(payload);
  if (!item.ok()) return common::err(StreamError::decode(std::move(item).error()));
  // item->consumed is not compared with the payload size, unlike in decode_argument_array(): when
  // the first item takes 5 of 8 bytes, that item is returned.
  return std::move(item->value);
}

std::string cut_off_stream_text(const std::string& stream_id) {
  return "stream '" + stream_id + "' was cut off before its STREAM_END: its data is incomplete";
}

std::string restarted_stream_text(const std::string& stream_id) {
  return "a second STREAM_START for stream '" + stream_id + "'";
}

}  // namespace trevik::cartridge_runtime
