/*
 * Turns an environment variable into a base URL; the UTF-8 check comes before the trim, which
 * expects valid text, and slashes go last.
 */
#include "cartridge/base/vo_endpoint.h"

#include <cstdlib>

#include "cartridge/base/unicode_text.h"

namespace cartridge {

std::string vo_endpoint() {
  const char* raw = std::getenv("VO_ENDPOINT");
  if (raw == nullptr || find_utf8_fault(raw)) return std::string(kPublicRozBaseUrl);
  std::string_view value = trim_unicode_white_space(raw);
  if (value.empty()) return std::string(kPublicRozBaseUrl);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace cartridge
