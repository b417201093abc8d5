/*
 * Passes bytes to an inner writer while feeding them to a BLAKE3 hasher keyed with kDataKey, as
 * compute_data_hash does, so the hash needs no second pass over the output.
 */
#include "vek/core/hashed_write.h"

#include "vek/core/hash_keys.h"

namespace vek::core {

HashedWrite::HashedWrite(ByteWriter& inner) : inner_(inner) {
  blake3_hasher_init_keyed(&hasher_, kDataKey.data());
}

IoResult<void> HashedWrite::write_all(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  return inner_.write_all(bytes);
}

DataHash HashedWrite::finalize() const {
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return DataHash::from_bytes(out);
}

}  // namespace vek::core
