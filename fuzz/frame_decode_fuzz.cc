// Feeds arbitrary bytes to the frame decoder and the CBOR reader beneath it.
// Whatever decodes must encode again and decode to the same value: the writer
// never refuses what the reader accepted, and nothing changes on the way.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "trevik/cbor_reader.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  auto item = trevik::read_cbor_item(in);
  if (item.ok()) {
    if (item->consumed == 0 || item->consumed > size) std::abort();
    auto bytes = trevik::encode_cbor(item->value);
    if (!bytes.ok()) std::abort();
    auto again = trevik::read_cbor_item(*bytes);
    if (!again.ok() || !(again->value == item->value) || again->consumed != bytes->size()) {
      std::abort();
    }
  }

  auto frame = trevik::decode_frame(in);
  if (frame.ok()) {
    if (!item.ok()) std::abort();  // a frame is one readable item
    auto bytes = trevik::encode_frame(*frame);
    if (!bytes.ok()) std::abort();
    auto again = trevik::decode_frame(*bytes);
    if (!again.ok() || !(*again == *frame)) std::abort();
  }
  return 0;
}
