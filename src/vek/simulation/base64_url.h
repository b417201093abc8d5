// Base64 with the URL-safe alphabet (A-Z a-z 0-9 - _) and no padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vek::simulation {

std::string base64_url_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_url_encode(std::string_view text) {
  return base64_url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Strict: refuses padding, characters outside the alphabet, a length of 1 mod 4 and unused
// trailing bits that are not zero (each byte string has exactly one text).
std::optional<std::vector<std::uint8_t>> base64_url_decode(std::string_view text);

}  // namespace vek::simulation
