// 64-bit FNV-1a, the checksum a CHUNK frame carries over its payload (standard
// offset basis and prime).
#pragma once

#include <cstdint>
#include <span>

namespace test_support {

inline uint64_t fnv1a64(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace test_support
