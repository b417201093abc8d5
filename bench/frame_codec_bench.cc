// Frame codec throughput: encode + decode of a 256 KiB CHUNK frame and of a CREDIT
// frame, each beside a plain memcpy of the same number of bytes measured in the
// same run, with the codec/memcpy time ratio printed at the end. The counter
// "allocs" is the number of heap allocations (operator new) per encode+decode.
//
// Each encode and decode allocates the body and the payload afresh. Under glibc's
// self-adjusting thresholds, whether freed 256 KiB blocks go back to the kernel
// (and fault in again on the next frame, at a cost far above the copies) depends
// on what the process allocated and freed before. So that the figures measure the
// codec and do not depend on run order, main() fixes the trim and mmap thresholds
// before any run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "trevik/frame_codec.h"

// Every allocation through operator new is counted, so each run can report how
// many allocations one encode+decode costs.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// g++ cannot see that the replaced operator new below allocates with malloc, and
// warns about the matching free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using trevik::Bytes;
using trevik::Frame;
using trevik::MessageId;

Frame chunk_frame() {
  Bytes payload(256 * 1024);
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 131 + 7);
  return Frame::chunk(MessageId::new_uuid(), "stream-0", 1234, std::move(payload), 17,
                      0xcbf29ce484222325ull);
}

Frame credit_frame() { return Frame::credit_frame(MessageId::new_uuid(), "stream-0", 32, true); }

void codec_round(benchmark::State& state, const Frame& frame) {
  const size_t body_size = trevik::encode_frame(frame).value().size();
  const uint64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto bytes = trevik::encode_frame(frame);
    auto back = trevik::decode_frame(*bytes);
    benchmark::DoNotOptimize(back);
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_size));
  state.counters["allocs"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The baseline: the encoded body's bytes copied into a buffer that already exists.
void memcpy_round(benchmark::State& state, const Frame& frame) {
  const Bytes src = trevik::encode_frame(frame).value();
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_Chunk256KiB_Memcpy(benchmark::State& s) { memcpy_round(s, chunk_frame()); }
void BM_Chunk256KiB_Codec(benchmark::State& s) { codec_round(s, chunk_frame()); }
void BM_Credit_Memcpy(benchmark::State& s) { memcpy_round(s, credit_frame()); }
void BM_Credit_Codec(benchmark::State& s) { codec_round(s, credit_frame()); }
BENCHMARK(BM_Chunk256KiB_Memcpy);
BENCHMARK(BM_Chunk256KiB_Codec);
BENCHMARK(BM_Credit_Memcpy);
BENCHMARK(BM_Credit_Codec);

// Shows the usual table and keeps each run's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();  // default unit: ns
        bytes_[r.benchmark_name()] =
            r.counters.count("bytes_per_second") ? r.counters.at("bytes_per_second").value : 0.0;
        allocs_[r.benchmark_name()] =
            r.counters.count("allocs") ? r.counters.at("allocs").value : 0.0;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-28s %14s %12s %8s %14s %12s %8s\n", "encode+decode", "codec ns", "codec MB/s",
                "allocs", "memcpy ns", "memcpy MB/s", "ratio");
    const std::pair<const char*, const char*> rows[] = {
        {"Chunk256KiB", "Chunk256KiB_Codec"},
        {"Credit", "Credit_Codec"},
    };
    for (const auto& [frame, run] : rows) {
      const std::string codec = std::string("BM_") + run;
      const std::string copy = std::string("BM_") + frame + "_Memcpy";
      if (!ns_.count(codec) || !ns_.count(copy)) continue;
      std::printf("%-28s %14.1f %12.1f %8.1f %14.1f %12.1f %7.2fx\n", run, ns_.at(codec),
                  bytes_.at(codec) / 1e6, allocs_.at(codec), ns_.at(copy), bytes_.at(copy) / 1e6,
                  ns_.at(codec) / ns_.at(copy));
    }
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> bytes_;
  std::map<std::string, double> allocs_;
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
