// The checksum every CHUNK frame carries: the 64-bit FNV-1a hash of its payload
// (offset basis 0xcbf29ce484222325, prime 0x100000001b3). Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace trevik::cartridge_runtime {

uint64_t chunk_checksum(std::span<const uint8_t> payload);

}  // namespace trevik::cartridge_runtime
