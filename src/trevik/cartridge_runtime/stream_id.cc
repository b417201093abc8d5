#include "trevik/cartridge_runtime/stream_id.h"

namespace trevik::cartridge_runtime {

std::string uuid_text(const MessageId::UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::string new_stream_id() { return uuid_text(*MessageId::new_uuid().as_uuid()); }

}  // namespace trevik::cartridge_runtime
