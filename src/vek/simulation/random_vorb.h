// RandomVorb: a vorb whose chunk contents are never stored but generated on demand from one
// 64-bit seed per chunk (xoshiro256++ seeded through SplitMix64). It serves any byte range of
// its serialized form (uncompressed chunks, then the footer info and its length) and its
// footer. Immutable once built; safe to read from many threads.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/vorb_format.h"

namespace vek::simulation {

class RandomVorb {
 public:
  struct Chunk {
    core::DataHash hash;
    std::uint64_t seed = 0;
    std::uint32_t length = 0;
  };

  // A vorb of one chunk per (seed, length), in order; the chunk and vorb hashes and the footer
  // are computed from the generated data. Fails for no chunks or a length above the largest
  // chunk size.
  static core::CoreResult<RandomVorb> create(
      const std::vector<std::pair<std::uint64_t, std::uint32_t>>& seeds_and_lengths);

  // The first `length` bytes of the generator's stream, each output little-endian.
  static std::vector<std::uint8_t> generate_chunk_data_from_seed(std::uint64_t seed,
                                                                 std::uint32_t length);

  // Bytes [start, min(end, total_size())) of the serialized form; empty when start is not
  // below that end.
  std::vector<std::uint8_t> get_serialized_range(std::uint64_t start, std::uint64_t end) const;

  core::VorbObject get_vorb_object() const { return footer_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }
  const core::DataHash& hash() const { return footer_.info.vorb_hash; }
  // Sum of (chunk length + 8), plus the footer info and its 4-byte length.
  std::uint64_t total_size() const;

 private:
  RandomVorb(std::vector<Chunk> chunks, core::VorbObject footer)
      : chunks_(std::move(chunks)), footer_(std::move(footer)) {}

  std::vector<Chunk> chunks_;
  core::VorbObject footer_;
};

}  // namespace vek::simulation
