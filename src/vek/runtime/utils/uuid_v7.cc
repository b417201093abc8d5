/*
 * Builds version 7 UUIDs from a millisecond time plus random bytes, and prints them as text.
 */
#include "vek/runtime/utils/uuid_v7.h"

#include <chrono>
#include <cstddef>

#include "common/random_bytes.h"

namespace vek::utils {

UuidBytes new_uuid_v7(uint64_t unix_millis) {
  UuidBytes b{};
  common::fill_random(b.data() + 6, b.size() - 6);
  // Most significant byte first, so byte order follows time; bits above the low 48 are dropped.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(unix_millis >> (8 * (5 - i)));
  // Only the high nibble is fixed; the low one stays random.
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));
  return b;
}

UuidBytes new_uuid_v7() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 counts as time 0.
  return new_uuid_v7(millis < 0 ? 0 : static_cast<uint64_t>(millis));
}

std::string uuid_text(const UuidBytes& bytes) {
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

}  // namespace vek::utils
