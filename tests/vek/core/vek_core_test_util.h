// Helpers of the Vek core tests: hashes with chosen words, bytes from hex, patterned data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vek/core/data_hash.h"

namespace vek::core::testing {

inline std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Data that compresses somewhat: a repeating ramp with a seed.
inline std::vector<std::uint8_t> patterned(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 == 0) x = x * 1103515245u + 12345u;
    out[i] = static_cast<std::uint8_t>((i % 17) + (x >> 24) % 7);
  }
  return out;
}

// Pseudo-random bytes that do not compress.
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed = 7) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

// A hash with chosen words; word 3 decides Merkle boundaries (multiple of 4).
inline DataHash hash_of(std::uint64_t w0, std::uint64_t w3 = 1, std::uint64_t w1 = 0,
                        std::uint64_t w2 = 0) {
  return DataHash({w0, w1, w2, w3});
}

}  // namespace vek::core::testing
