// The checksum every CHUNK frame carries: the 64-bit FNV-1a hash of its payload
// (offset basis 0xcbf29ce484222325, prime 0x100000001b3). Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace trevik::cartridge_runtime {

uint64_t chunk_checksum(std::span<const uint8_t> payload);

// chunk_checksum of every payload, sums[i] for payloads[i] (the spans have the
// same length). FNV-1a is a chain of one multiplication per byte, each waiting
// for the one before, so a single payload is hashed at the latency of that
// chain; this runs the chains of several payloads side by side, which is
// several times faster than one call per payload when there are two or more.
void chunk_checksums(std::span<const std::span<const uint8_t>> payloads, std::span<uint64_t> sums);

}  // namespace trevik::cartridge_runtime
