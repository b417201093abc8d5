/*
 * Collects chunk payloads in one buffer and cuts complete CBOR items off its front, leaving a
 * partial tail for the next call. When the stream ends, leftover_error() reports what remains.
 */
#include "trevik/cartridge_runtime/seq_reassembly.h"

#include <string>
#include <utility>

#include "trevik/cartridge_runtime/sequence_item.h"

namespace trevik::cartridge_runtime {

std::vector<InputItem> SeqReassembly::feed(std::optional<Meta> chunk_meta, const Bytes& payload) {
  if (buffer.empty()) {
    meta = std::move(chunk_meta);
  } else if (grant) {
    grant->continued();
  }
  buffer.insert(buffer.end(), payload.begin(), payload.end());

  std::vector<InputItem> items;
  size_t used = 0;
  while (used < buffer.size()) {
    auto next = try_decode_sequence_item(std::span<const uint8_t>(buffer).subspan(used));
    if (!next.ok()) {
      // Items decoded earlier in this call are still returned, ahead of the error.
      items.emplace_back(common::err(std::move(next).error()));
      buffer.clear();
      return items;
    }
    if (!next->has_value()) break;
    used += (*next)->consumed;
    items.emplace_back(InputValue{std::move((*next)->value), std::exchange(meta, std::nullopt)});
  }
  // With 10 bytes buffered and items of 4 and 3 bytes, used is 7 and the last 3 bytes stay.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return items;
}

std::optional<StreamError> SeqReassembly::leftover_error() const {
  if (buffer.empty()) return std::nullopt;
  return StreamError::decode("sequence stream ended mid-item: " + std::to_string(buffer.size()) +
                             " trailing bytes do not form a complete CBOR item");
}

}  // namespace trevik::cartridge_runtime
