/*
 * Maps the CBOR prefix reader's outcomes for sequence streams: an item comes back with its length,
 * a truncated one as an empty optional, and other errors as decode errors.
 */
#include "trevik/cartridge_runtime/sequence_item.h"

#include "trevik/cbor_reader.h"

namespace trevik::cartridge_runtime {

common::Result<std::optional<SequenceItem>, StreamError> try_decode_sequence_item(
    std::span<const uint8_t> buffer) {
  auto item = read_cbor_prefix(buffer);
  if (item.ok())
    return std::optional<SequenceItem>(SequenceItem{std::move(item->value), item->consumed});
  if (item.error().truncated) return std::optional<SequenceItem>();
  return common::err(StreamError::decode(std::move(item).error().text));
}

}  // namespace trevik::cartridge_runtime
