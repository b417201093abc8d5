#include "vek/runtime/utils/uuid_v7.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include "common/fatal.h"

namespace vek::utils {
namespace {

void fill_random(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      common::fatal("getrandom failed");
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

UuidBytes new_uuid_v7(uint64_t unix_millis) {
  UuidBytes b{};
  fill_random(b.data() + 6, b.size() - 6);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(unix_millis >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<uint8_t>(0x80 | (b[8] & 0x3F));
  return b;
}

UuidBytes new_uuid_v7() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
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
