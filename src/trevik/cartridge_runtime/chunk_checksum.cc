#include "trevik/cartridge_runtime/chunk_checksum.h"

namespace trevik::cartridge_runtime {

uint64_t chunk_checksum(std::span<const uint8_t> payload) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (uint8_t byte : payload) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace trevik::cartridge_runtime
