// HashedWrite: a writer that hashes what it passes on, so that a serialized shard's hash (which
// names its file) is known once the last byte is out.
//
// The inner writer must outlive this one. finalize() may be called at any time and does not end
// the hashing: later writes extend the hashed bytes.
#pragma once

#include <blake3.h>

#include "vek/core/data_hash.h"
#include "vek/core/io.h"

namespace vek::core {

class HashedWrite final : public ByteWriter {
 public:
  explicit HashedWrite(ByteWriter& inner);
  HashedWrite(const HashedWrite&) = delete;
  HashedWrite& operator=(const HashedWrite&) = delete;

  // Feeds the bytes to the hasher, then writes them to the inner writer.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;

  // compute_data_hash of everything written so far.
  DataHash finalize() const;
  ByteWriter& inner() { return inner_; }

 private:
  ByteWriter& inner_;
  blake3_hasher hasher_;
};

}  // namespace vek::core
