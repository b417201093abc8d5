/*
 * Writes the 16 bytes of a fresh random id as hex, high nibble first, so 0x0f becomes "0f".
 */
#include "trevik/cartridge_runtime/stream_id.h"

#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

std::string new_stream_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  const MessageId id = MessageId::new_uuid();
  const MessageId::UuidBytes& b = *id.as_uuid();
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Splits the digits 8-4-4-4-12, giving 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace trevik::cartridge_runtime
