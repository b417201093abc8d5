// Little-endian integers and raw hashes over byte writers and readers: the encoding of every
// multi-byte field of the vorb and shard formats. Errors of the inner writer or reader are
// returned unchanged; a short read is IoError::unexpected_eof().
#pragma once

#include <cstdint>
#include <span>

#include "vek/core/data_hash.h"
#include "vek/core/io.h"

namespace vek::core {

inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

IoResult<void> write_u64s(ByteWriter& w, std::span<const std::uint64_t> values);
IoResult<void> write_u32s(ByteWriter& w, std::span<const std::uint32_t> values);
IoResult<void> write_u64(ByteWriter& w, std::uint64_t v);
IoResult<void> write_u32(ByteWriter& w, std::uint32_t v);
IoResult<void> write_u8(ByteWriter& w, std::uint8_t v);
IoResult<void> write_hash(ByteWriter& w, const DataHash& h);

// Fills the values in order; stops at the first failing read, leaving the earlier ones filled.
IoResult<void> read_u64s(ByteReader& r, std::span<std::uint64_t> values);
IoResult<std::uint64_t> read_u64(ByteReader& r);
IoResult<std::uint32_t> read_u32(ByteReader& r);
IoResult<std::uint8_t> read_u8(ByteReader& r);
IoResult<DataHash> read_hash(ByteReader& r);

}  // namespace vek::core
