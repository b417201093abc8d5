/*
 * Moves fixed-width integers and hashes between memory and byte streams, passing each value
 * through a small stack buffer. The array functions repeat the single-value ones and write no
 * length, so a reader must already know how many values follow. An error ends the operation at
 * once.
 */
#include "vek/core/serialization_utils.h"

#include <array>

namespace vek::core {

IoResult<void> write_u64(ByteWriter& w, std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  // The lowest byte goes first whatever the host's byte order: 0x0102 is stored as 02 01 followed
  // by six zero bytes.
  store_u64(b.data(), v);
  return w.write_all(b);
}

IoResult<void> write_u32(ByteWriter& w, std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  store_u32(b.data(), v);
  return w.write_all(b);
}

IoResult<void> write_u8(ByteWriter& w, std::uint8_t v) {
  return w.write_all(std::span<const std::uint8_t>(&v, 1));
}

IoResult<void> write_u64s(ByteWriter& w, std::span<const std::uint64_t> values) {
  for (auto v : values) {
    // Values written before a failure stay in the output; an empty span writes nothing and
    // succeeds.
    if (auto r = write_u64(w, v); !r.ok()) return r;
  }
  return {};
}

IoResult<void> write_u32s(ByteWriter& w, std::span<const std::uint32_t> values) {
  for (auto v : values) {
    if (auto r = write_u32(w, v); !r.ok()) return r;
  }
  return {};
}

IoResult<void> write_hash(ByteWriter& w, const DataHash& h) { return w.write_all(h.to_bytes()); }

IoResult<std::uint64_t> read_u64(ByteReader& r) {
  std::array<std::uint8_t, 8> b;
  // The buffer starts uninitialized, so it may be decoded only after read_exact has succeeded.
  if (auto e = read_exact(r, b); !e.ok()) return common::err(std::move(e).error());
  return load_u64(b.data());
}

IoResult<std::uint32_t> read_u32(ByteReader& r) {
  std::array<std::uint8_t, 4> b;
  if (auto e = read_exact(r, b); !e.ok()) return common::err(std::move(e).error());
  return load_u32(b.data());
}

IoResult<std::uint8_t> read_u8(ByteReader& r) {
  std::uint8_t b;
  if (auto e = read_exact(r, std::span(&b, 1)); !e.ok()) return common::err(std::move(e).error());
  return b;
}

IoResult<void> read_u64s(ByteReader& r, std::span<std::uint64_t> values) {
  for (auto& v : values) {
    auto x = read_u64(r);
    if (!x.ok()) return common::err(std::move(x).error());
    // Assigned only after a successful read, so the slot whose read failed keeps its old value.
    v = *x;
  }
  return {};
}

IoResult<DataHash> read_hash(ByteReader& r) {
  std::array<std::uint8_t, 32> b;
  if (auto e = read_exact(r, b); !e.ok()) return common::err(std::move(e).error());
  return DataHash::from_bytes(b);
}

}  // namespace vek::core
