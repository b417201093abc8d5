/*
 * Asks sysinfo(2) first and reads /proc/meminfo only when that call fails, gives zero or a product
 * beyond 64 bits.
 */
#include "platform/system_memory.h"

#include <sys/sysinfo.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

std::optional<uint64_t> parse_meminfo_total(std::string_view text) {
  constexpr std::string_view kName = "MemTotal:";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // On a last line without a newline this passes text.size(), which ends the loop.
    at = end + 1;
    if (line.substr(0, kName.size()) != kName) continue;
    std::string_view rest = line.substr(kName.size());
    size_t digits = rest.find_first_not_of(" \t");
    if (digits == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(digits);
    uint64_t kib = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    // from_chars stops at the first non-digit, and what remains must be exactly " kB": "16384 kB"
    // gives 16777216, "16384 MB" gives nothing.
    if (std::string_view(ptr, static_cast<size_t>(rest.data() + rest.size() - ptr)) != " kB") {
      return std::nullopt;
    }
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

uint64_t total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) == 0 && info.totalram != 0) {
    // totalram counts blocks of mem_unit bytes; taking 0 as 1 also keeps the division below
    // defined.
    uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    uint64_t total = info.totalram;
    if (total <= UINT64_MAX / unit) return total * unit;
  }
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_meminfo_total(buffer.str()).value_or(0);
}

}  // namespace platform
