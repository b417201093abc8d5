// Tarn object runtime: the reference-count fast paths, scalar natural
// arithmetic and a list conversion round trip, each beside a baseline from the
// same run (a plain memory increment, a plain 64-bit add, a std::vector copy).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "formal/runtime/nat.h"
#include "formal/runtime/object.h"
#include "formal/runtime/tarn_type.h"

namespace formal::runtime {
namespace {

void BM_Baseline_PlainIncrementDecrement(benchmark::State& state) {
  std::int32_t count = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++count);
    // Each step passes through DoNotOptimize; otherwise the compiler could cancel the pair and
    // time an empty loop.
    benchmark::DoNotOptimize(--count);
  }
}
BENCHMARK(BM_Baseline_PlainIncrementDecrement);

// The object is allocated once outside the loop, and each pass takes the count up and back down,
// so it stays above zero and no pass times a free. The last tarn_dec_ref gives up the initial
// reference.
void BM_IncDecSingleThreaded(benchmark::State& state) {
  Obj o = tarn_alloc_ctor(0, 0, 0);
  for (auto _ : state) {
    tarn_inc_ref(o);
    benchmark::DoNotOptimize(o);
    tarn_dec_ref(o);
  }
  tarn_dec_ref(o);
}
BENCHMARK(BM_IncDecSingleThreaded);

void BM_IncDecMultiThreaded(benchmark::State& state) {
  Obj o = tarn_alloc_ctor(0, 0, 0);
  // Marked before timing starts, so every pass takes the multi-threaded count path. One thread
  // runs the loop, so contention is not measured.
  tarn_mark_mt(o);
  for (auto _ : state) {
    tarn_inc_ref(o);
    benchmark::DoNotOptimize(o);
    tarn_dec_ref(o);
  }
  tarn_dec_ref(o);
}
BENCHMARK(BM_IncDecMultiThreaded);

void BM_Baseline_U64Add(benchmark::State& state) {
  std::uint64_t a = 12345, b = 67890;
  for (auto _ : state) {
    // Makes a opaque on each pass, so the sum 80235 cannot be folded into a constant.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(a + b);
  }
}
BENCHMARK(BM_Baseline_U64Add);

// Operands and sum (80235) are all small boxed scalars, so there is no reference to release.
void BM_NatAddScalar(benchmark::State& state) {
  Obj a = box(12345), b = box(67890);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(tarn_nat_add(a, b));
  }
}
BENCHMARK(BM_NatAddScalar);

// The longest text has 14 characters, which libstdc++ stores inside the string, so there a vector
// copy allocates just its element buffer.
std::vector<std::string> sample_texts() {
  return {"media:", "enc=utf-8", "model-spec", "record", "download-model", "gguf", "ggml"};
}

void BM_Baseline_VectorOfTextsCopy(benchmark::State& state) {
  const auto texts = sample_texts();
  for (auto _ : state) {
    std::vector<std::string> copy = texts;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Baseline_VectorOfTextsCopy);

void BM_ListOfTextsRoundTrip(benchmark::State& state) {
  const auto texts = sample_texts();
  for (auto _ : state) {
    // Building the List from texts is timed too, along with both conversions.
    Obj o = into_tarn(List<std::string>(texts));
    auto back = from_tarn<List<std::string>>(o);
    benchmark::DoNotOptimize(back.data());
    // The loop still holds o after from_tarn; without this release every pass would leak a list.
    tarn_dec_ref(o);
  }
}
BENCHMARK(BM_ListOfTextsRoundTrip);

}  // namespace
}  // namespace formal::runtime
