/*
 * Extracts numbers from content-range values and answers none for malformed ones. The three
 * readers check for header text, cut out their piece and leave digits and overflow to
 * parse_u64_decimal. A resumed download appends only if the start equals the bytes it already
 * holds.
 */
#include "cartridge/repository/vezivirorur/content_range.h"

#include <limits>

namespace cartridge {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is dropped, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a digit of 5 still fits and gives the maximum, while 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!is_header_text(value) || value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64_decimal(trim(value.substr(0, dash)));
}

std::optional<uint64_t> content_range_total(std::string_view value) {
  if (!is_header_text(value)) return std::nullopt;
  const size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Not trimmed, unlike the other two readers: a blank after the slash gives none.
  return parse_u64_decimal(value.substr(slash + 1));
}

std::optional<uint64_t> unsatisfied_range_length(std::string_view value) {
  constexpr std::string_view kForm = "bytes */";
  if (!is_header_text(value) || value.substr(0, kForm.size()) != kForm) return std::nullopt;
  return parse_u64_decimal(trim(value.substr(kForm.size())));
}

}  // namespace cartridge
