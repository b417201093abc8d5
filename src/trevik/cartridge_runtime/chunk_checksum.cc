#include "trevik/cartridge_runtime/chunk_checksum.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace trevik::cartridge_runtime {

namespace {

constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

// The most chains run side by side. One multiplier port and a multiply latency
// of three or four cycles make four chains enough to keep it busy.
constexpr size_t kLanes = 4;

// Advances K hashes over the next `n` bytes of their payloads.
template <size_t K>
void advance(std::array<const uint8_t*, kLanes>& at, std::array<uint64_t, kLanes>& hash, size_t n) {
  std::array<uint64_t, K> h;
  for (size_t k = 0; k < K; ++k) h[k] = hash[k];
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < K; ++k) h[k] = (h[k] ^ at[k][i]) * kPrime;
  }
  for (size_t k = 0; k < K; ++k) {
    hash[k] = h[k];
    at[k] += n;
  }
}

// Hashes up to kLanes payloads together. While they all have bytes left they
// advance in step; a payload that runs out leaves its lane, and the rest go on
// with one lane fewer.
void hash_group(std::span<const std::span<const uint8_t>> group, std::span<uint64_t> sums) {
  const size_t count = group.size();
  std::array<size_t, kLanes> order{};  // lane -> payload, longest payload first
  for (size_t k = 0; k < count; ++k) order[k] = k;
  std::sort(order.begin(), order.begin() + count,
            [&](size_t a, size_t b) { return group[a].size() > group[b].size(); });
  // A lane leaves when its payload ends, so the live lanes are always 0..live-1.
  std::array<const uint8_t*, kLanes> at{};
  std::array<uint64_t, kLanes> hash{};
  for (size_t k = 0; k < count; ++k) {
    at[k] = group[order[k]].data();
    hash[k] = kOffsetBasis;
  }
  size_t done = 0;
  for (size_t live = count; live > 0; --live) {
    const size_t until = group[order[live - 1]].size();
    const size_t n = until - done;
    switch (live) {
      case 4:
        advance<4>(at, hash, n);
        break;
      case 3:
        advance<3>(at, hash, n);
        break;
      case 2:
        advance<2>(at, hash, n);
        break;
      default:
        advance<1>(at, hash, n);
        break;
    }
    done = until;
  }
  for (size_t k = 0; k < count; ++k) sums[order[k]] = hash[k];
}

}  // namespace

uint64_t chunk_checksum(std::span<const uint8_t> payload) {
  uint64_t hash = kOffsetBasis;
  for (uint8_t byte : payload) {
    hash ^= byte;
    hash *= kPrime;
  }
  return hash;
}

void chunk_checksums(std::span<const std::span<const uint8_t>> payloads, std::span<uint64_t> sums) {
  for (size_t first = 0; first < payloads.size(); first += kLanes) {
    const size_t n = std::min(kLanes, payloads.size() - first);
    hash_group(payloads.subspan(first, n), sums.subspan(first, n));
  }
}

}  // namespace trevik::cartridge_runtime
