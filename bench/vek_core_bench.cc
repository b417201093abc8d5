// Vek core throughput: chunk hashing (keyed BLAKE3 through compute_data_hash) beside raw BLAKE3
// of the same bytes, and decoding a 4 MiB run of 64 KiB vorb chunks (LZ4 and byte-grouped LZ4)
// beside raw liblz4 frame decoding of the same frames into a 4 MiB buffer that already exists.
// The run is decoded twice: into a new vector (deserialize_chunks), and as the local store
// decodes a fetched range (decode_term_ranges: the stored bytes copied a piece at a time, as a
// file read does, and decoded into a pooled buffer). All are measured in the same run; the
// ratios are printed at the end.
//
// The decoder returns a new output vector per run; main() fixes glibc's trim and mmap
// thresholds so that its pages are not handed back to the kernel and faulted in again on every
// run, which would measure the allocator rather than the decoder.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <lz4frame.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vek/core/chunk_reader.h"
#include "vek/core/compression.h"
#include "vek/core/data_hash.h"
#include "vek/core/serialization_utils.h"
#include "vek/simulation/backend_support.h"

namespace {

using namespace vek::core;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunks = 64;

// Data that compresses about as well as model weights do: 32-bit values with noisy low bytes.
std::vector<std::uint8_t> weights_like(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 4) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(x);
    if (i + 1 < n) out[i + 1] = static_cast<std::uint8_t>(x >> 8);
    if (i + 2 < n) out[i + 2] = static_cast<std::uint8_t>(0x3c + ((x >> 16) & 1));
    if (i + 3 < n) out[i + 3] = 0xbe;
  }
  return out;
}

struct Run {
  std::vector<std::uint8_t> bytes;                    // chunks with headers
  std::vector<std::span<const std::uint8_t>> frames;  // the LZ4 payloads
  std::size_t uncompressed = 0;
};

Run make_run(CompressionScheme scheme) {
  Run run;
  for (std::size_t i = 0; i < kChunks; ++i) {
    auto data = weights_like(kChunk, static_cast<std::uint32_t>(i));
    (void)write_chunk(scheme, data, run.bytes);
    run.uncompressed += data.size();
  }
  for (std::size_t pos = 0; pos < run.bytes.size();) {
    std::size_t clen = (load_u64(run.bytes.data() + pos) >> 8) & 0xFFFFFF;
    run.frames.emplace_back(run.bytes.data() + pos + 8, clen);
    pos += 8 + clen;
  }
  return run;
}

void BM_Blake3Raw(benchmark::State& state) {
  auto data = weights_like(kChunk, 1);
  std::uint8_t out[32];
  for (auto _ : state) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, data.data(), data.size());
    blake3_hasher_finalize(&h, out, 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ChunkHash(benchmark::State& state) {
  auto data = weights_like(kChunk, 1);
  for (auto _ : state) benchmark::DoNotOptimize(compute_data_hash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void lz4_raw(benchmark::State& state, const Run& run) {
  LZ4F_dctx* ctx = nullptr;
  LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
  std::vector<std::uint8_t> out(run.uncompressed);
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& f : run.frames) {
      LZ4F_resetDecompressionContext(ctx);
      std::size_t dst = out.size() - at, src = f.size();
      LZ4F_decompress(ctx, out.data() + at, &dst, f.data(), &src, nullptr);
      at += dst;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  LZ4F_freeDecompressionContext(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.uncompressed));
}

void vorb_decode(benchmark::State& state, const Run& run) {
  for (auto _ : state) {
    SliceReader r(run.bytes);
    auto decoded = deserialize_chunks(r);
    if (!decoded.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.uncompressed));
}

void term_decode(benchmark::State& state, const Run& run) {
  vek::api::BufferPool pool;
  const vek::simulation::RangeFetch fetch =
      [&run](const vek::api::HttpRange& range,
             std::span<std::uint8_t> out) -> vek::api::ClientResult<void> {
    std::memcpy(out.data(), run.bytes.data() + range.start, out.size());
    return {};
  };
  const std::vector<vek::api::HttpRange> ranges = {{0, run.bytes.size() - 1}};
  for (auto _ : state) {
    auto decoded = vek::simulation::decode_term_ranges(ranges, fetch, pool, run.uncompressed);
    if (!decoded.ok() || decoded->term.data.size() != run.uncompressed) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * run.uncompressed));
}

const Run& lz4_run() {
  static const Run run = make_run(CompressionScheme::kLZ4);
  return run;
}
const Run& bg4_run() {
  static const Run run = make_run(CompressionScheme::kByteGrouping4LZ4);
  return run;
}

void BM_Lz4Raw(benchmark::State& s) { lz4_raw(s, lz4_run()); }
void BM_VorbDecodeLz4(benchmark::State& s) { vorb_decode(s, lz4_run()); }
void BM_Bg4Lz4Raw(benchmark::State& s) { lz4_raw(s, bg4_run()); }
void BM_VorbDecodeBg4(benchmark::State& s) { vorb_decode(s, bg4_run()); }
void BM_TermDecodeLz4(benchmark::State& s) { term_decode(s, lz4_run()); }
void BM_TermDecodeBg4(benchmark::State& s) { term_decode(s, bg4_run()); }
BENCHMARK(BM_Blake3Raw);
BENCHMARK(BM_ChunkHash);
BENCHMARK(BM_Lz4Raw);
BENCHMARK(BM_VorbDecodeLz4);
BENCHMARK(BM_Bg4Lz4Raw);
BENCHMARK(BM_VorbDecodeBg4);
BENCHMARK(BM_TermDecodeLz4);
BENCHMARK(BM_TermDecodeBg4);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 &&
          r.counters.count("bytes_per_second")) {
        mbps_[r.benchmark_name()] = r.counters.at("bytes_per_second").value / 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\n%-22s %12s %-16s %12s %8s\n", "measure", "MB/s", "baseline", "MB/s", "ratio");
    const std::pair<const char*, const char*> rows[] = {
        {"BM_ChunkHash", "BM_Blake3Raw"},
        {"BM_VorbDecodeLz4", "BM_Lz4Raw"},
        {"BM_VorbDecodeBg4", "BM_Bg4Lz4Raw"},
        {"BM_TermDecodeLz4", "BM_Lz4Raw"},
        {"BM_TermDecodeBg4", "BM_Bg4Lz4Raw"},
    };
    for (const auto& [what, base] : rows) {
      if (!mbps_.count(what) || !mbps_.count(base)) continue;
      std::printf("%-22s %12.1f %-16s %12.1f %7.2fx\n", what, mbps_.at(what), base, mbps_.at(base),
                  mbps_.at(what) / mbps_.at(base));
    }
  }

 private:
  std::map<std::string, double> mbps_;
};

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
