// CHUNK checksums (64-bit FNV-1a) of four 256 KiB payloads, the pieces of one
// 1 MiB write: one payload after another (chunk_checksum) against the four
// side by side (chunk_checksums), beside a memcpy of the same bytes measured
// in the same run. FNV-1a cannot be computed faster than its chain of one
// multiplication per byte; running independent chains together is what
// makes the second form faster.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <span>

#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_value.h"

namespace {

using trevik::Bytes;
using trevik::cartridge_runtime::chunk_checksum;
using trevik::cartridge_runtime::chunk_checksums;

constexpr size_t kPieces = 4;
constexpr size_t kPiece = 256 * 1024;

std::array<Bytes, kPieces> pieces() {
  std::array<Bytes, kPieces> out;
  for (size_t p = 0; p < kPieces; ++p) {
    out[p].resize(kPiece);
    for (size_t k = 0; k < kPiece; ++k) out[p][k] = static_cast<uint8_t>(k * 131 + p);
  }
  return out;
}

void BM_Memcpy(benchmark::State& state) {
  const auto src = pieces();
  Bytes dst(kPiece);
  for (auto _ : state) {
    for (const Bytes& piece : src) {
      std::memcpy(dst.data(), piece.data(), piece.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPiece));
}

void BM_OneByOne(benchmark::State& state) {
  const auto src = pieces();
  for (auto _ : state) {
    for (const Bytes& piece : src) benchmark::DoNotOptimize(chunk_checksum(piece));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPiece));
}

void BM_SideBySide(benchmark::State& state) {
  const auto src = pieces();
  std::array<std::span<const uint8_t>, kPieces> views;
  for (size_t p = 0; p < kPieces; ++p) views[p] = src[p];
  std::array<uint64_t, kPieces> sums;
  for (auto _ : state) {
    chunk_checksums(views, sums);
    benchmark::DoNotOptimize(sums);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPieces * kPiece));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_OneByOne);
BENCHMARK(BM_SideBySide);

}  // namespace

BENCHMARK_MAIN();
