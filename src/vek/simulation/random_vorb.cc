/*
 * Turns seeds into chunk bytes and lays them out as a serialized vorb: a header and raw data per
 * chunk, then the footer info and its length. Creation generates all the data once to obtain the
 * hashes and the footer, then keeps just seeds and lengths. Range reads walk the same layout and
 * regenerate the chunks they touch, so both paths must go through the same header and generator
 * helpers, or the bytes served would no longer match the footer.
 */
#include "vek/simulation/random_vorb.h"

#include <algorithm>

#include "vek/core/chunk_format.h"

namespace vek::simulation {

namespace {

// `k` must lie in 1..63, because a shift by 64 is undefined; the callers here use 23 and 45.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Advances the caller's `state` on each call, which is what makes successive calls give different
// words.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Xoshiro256pp {
 public:
  explicit Xoshiro256pp(std::uint64_t seed) {
    // `seed` is a by-value copy that moves on with each word. Four distinct inputs to a one-to-one
    // mix give four distinct words, so the state cannot be all zero, from which this generator
    // would never leave.
    for (auto& w : s_) w = splitmix64(seed);
  }
  std::uint64_t next() {
    // The output is taken from the state as it was before the update below.
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  std::uint64_t s_[4];
};

void append_header(std::vector<std::uint8_t>& out, std::uint32_t length) {
  std::uint8_t header[core::kChunkHeaderSize];
  // Stored and unpacked length are equal because the data is not compressed.
  core::VorbChunkHeader(core::CompressionScheme::kNone, length, length).to_bytes(header);
  out.insert(out.end(), header, header + core::kChunkHeaderSize);
}

// Appends the part of `piece`, which sits at `piece_start` of the serialized form, that lies
// inside [start, end).
void copy_overlap(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& piece,
                  std::uint64_t piece_start, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t piece_end = piece_start + piece.size();
  // Clips in absolute offsets, then shifts to piece offsets: a 50-byte piece at 100 asked for
  // [120, 400) gives its bytes 20 to 50.
  const std::uint64_t from = std::max(start, piece_start);
  const std::uint64_t to = std::min(end, piece_end);
  if (from >= to) return;
  out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(from - piece_start),
             piece.begin() + static_cast<std::ptrdiff_t>(to - piece_start));
}

}  // namespace

std::vector<std::uint8_t> RandomVorb::generate_chunk_data_from_seed(std::uint64_t seed,
                                                                    std::uint32_t length) {
  std::vector<std::uint8_t> out(length);
  Xoshiro256pp rng(seed);
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t v = rng.next();
    // The last output may be used in part: for length 10 the second one supplies its two low bytes
    // and the rest is dropped.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  return out;
}

core::CoreResult<RandomVorb> RandomVorb::create(
    const std::vector<std::pair<std::uint64_t, std::uint32_t>>& seeds_and_lengths) {
  if (seeds_and_lengths.empty()) return common::err(core::CoreError(core::CoreError::InvalidArguments{}));
  std::vector<std::uint8_t> serialized;
  for (const auto& [seed, length] : seeds_and_lengths) {
    if (length > core::MAX_CHUNK_SIZE) {
      return common::err(core::CoreError(core::CoreError::InvalidArguments{}));
    }
    append_header(serialized, length);
    auto data = generate_chunk_data_from_seed(seed, length);
    serialized.insert(serialized.end(), data.begin(), data.end());
  }
  std::vector<std::uint8_t> whole;
  auto footer = core::reconstruct_vorb_with_footer(whole, serialized);
  if (!footer.ok()) return common::err(std::move(footer).error());
  std::vector<Chunk> chunks;
  chunks.reserve(seeds_and_lengths.size());
  for (std::size_t i = 0; i < seeds_and_lengths.size(); ++i) {
    // Pairs hash and seed by position, so the footer's hashes must be in input order.
    chunks.push_back(Chunk{footer->info.chunk_hashes[i], seeds_and_lengths[i].first,
                           seeds_and_lengths[i].second});
  }
  return RandomVorb(std::move(chunks), std::move(*footer));
}

std::uint64_t RandomVorb::total_size() const {
  std::uint64_t total = 0;
  // Widened to 64 bits so that the sum does not wrap at 32.
  for (const Chunk& c : chunks_) total += std::uint64_t{c.length} + core::kChunkHeaderSize;
  return total + footer_.info_length + 4;
}

std::vector<std::uint8_t> RandomVorb::get_serialized_range(std::uint64_t start,
                                                           std::uint64_t end) const {
  std::vector<std::uint8_t> out;
  end = std::min(end, total_size());
  if (start >= end) return out;

  std::uint64_t offset = 0;
  for (const Chunk& c : chunks_) {
    const std::uint64_t extent = std::uint64_t{c.length} + core::kChunkHeaderSize;
    // Chunks that end at or before `start` are passed over without being generated. With chunks of
    // 100 and 50 bytes and the range [110, 120), the first ends at 108 and is skipped; the second,
    // placed at 108, gives its bytes 2 to 12.
    if (offset + extent > start) {
      std::vector<std::uint8_t> piece;
      piece.reserve(extent);
      append_header(piece, c.length);
      auto data = generate_chunk_data_from_seed(c.seed, c.length);
      piece.insert(piece.end(), data.begin(), data.end());
      copy_overlap(out, piece, offset, start, end);
    }
    offset += extent;
    // A range that ends within the chunks, or exactly at their end, needs nothing from the tail.
    if (offset >= end) return out;
  }

  std::vector<std::uint8_t> tail;
  core::VecWriter writer(tail);
  // The footer info was built and validated on creation; writing it again cannot fail.
  (void)footer_.info.serialize(writer);
  // `offset` is now the sum of all chunk extents, which is where the tail begins. The length goes
  // out low byte first.
  const std::uint32_t n = footer_.info_length;
  for (int b = 0; b < 4; ++b) tail.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  copy_overlap(out, tail, offset, start, end);
  return out;
}

}  // namespace vek::simulation
