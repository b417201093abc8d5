// A compiled unit's steady-state costs: the initialisation check every native
// wrapper makes, beside a plain acquire load of a flag; decimal printing of
// a natural (cached below 128, a fresh string above), beside std::to_chars.
// Counters: "allocs/op", Tarn allocations per call (heartbeats); "x_baseline",
// the call's time over the baseline's, timed in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "formal/generated/compiled_unit.h"
#include "formal/generated/core_nat_repr.h"
#include "formal/generated/kestrane_unit.h"
#include "formal/runtime/object.h"

namespace formal::generated {
namespace {

using runtime::HEARTBEATS;

std::atomic<bool> g_flag{true};

void baseline_load() { benchmark::DoNotOptimize(g_flag.load(std::memory_order_acquire)); }

void baseline_to_chars(std::uint64_t v) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  benchmark::DoNotOptimize(digits);
  benchmark::DoNotOptimize(end);
}

template <typename Body>
double seconds_per_call(Body body) {
  constexpr int kReps = 1000000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReps; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kReps;
}

template <typename Body>
void run_measured(benchmark::State& state, double baseline_seconds, Body body) {
  const std::uint64_t beats = HEARTBEATS;
  std::int64_t iterations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    ++iterations;
  }
  const double own =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(iterations);
  state.counters["allocs/op"] = static_cast<double>(HEARTBEATS - beats) / iterations;
  state.counters["x_baseline"] = own / baseline_seconds;
}

void BM_Baseline_AcquireLoad(benchmark::State& state) {
  for (auto _ : state) baseline_load();
}
BENCHMARK(BM_Baseline_AcquireLoad);

void BM_EnsureInitialized(benchmark::State& state) {
  kestrane_unit::ensure_initialized();
  const double baseline = seconds_per_call(baseline_load);
  run_measured(state, baseline, [] { kestrane_unit::ensure_initialized(); });
}
BENCHMARK(BM_EnsureInitialized);

void BM_Baseline_ToChars(benchmark::State& state) {
  for (auto _ : state) baseline_to_chars(static_cast<std::uint64_t>(state.range(0)));
}
BENCHMARK(BM_Baseline_ToChars)->Arg(13)->Arg(1 << 30);

void BM_ReprFast(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  (void)CoreNatRepr<KestraneUnit>::repr_array();
  const double baseline = seconds_per_call([n] { baseline_to_chars(n); });
  run_measured(state, baseline, [n] {
    Obj text = CoreNatRepr<KestraneUnit>::repr_fast(box(n));
    benchmark::DoNotOptimize(text);
    dec(text);
  });
}
BENCHMARK(BM_ReprFast)->Arg(13)->Arg(1 << 30);

}  // namespace
}  // namespace formal::generated
