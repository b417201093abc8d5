// Formal credit decisions on the data path: one gate acquire/grant cycle and
// one window arrive/consume cycle through the native wrappers, each beside the
// same cycle on plain C++ structs (BM_Baseline_*, and timed again inside the
// formal benchmark). Counters: "allocs/op", Tarn allocations per cycle
// (heartbeats); "live_after", Tarn objects still alive afterwards (must be 0);
// "x_plain", the formal cycle's time over the plain cycle's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "formal/generated/credit.h"
#include "formal/runtime/object.h"

namespace formal::credit {
namespace {

using runtime::HEARTBEATS;
using runtime::live_object_count;

// ---- The same cycles on plain structs ----

struct PlainGate {
  std::uint64_t credit;
  std::optional<std::string> closed;
};

void plain_gate_cycle(PlainGate& gate) {
  PlainGate copy = gate;
  if (!copy.closed && copy.credit >= 1) copy.credit -= 1;
  gate = copy;
  benchmark::DoNotOptimize(gate);
  PlainGate again = gate;
  if (!again.closed) again.credit += 1;
  gate = again;
  benchmark::DoNotOptimize(gate);
}

struct PlainWindow {
  std::uint64_t open, owed, threshold;
};

void plain_window_cycle(PlainWindow& w) {
  PlainWindow copy = w;
  if (copy.open != 0) --copy.open;
  w = copy;
  benchmark::DoNotOptimize(w);
  copy = w;
  std::uint64_t grant = 0;
  if (++copy.owed >= copy.threshold) {
    grant = copy.owed;
    copy.open += copy.owed;
    copy.owed = 0;
  }
  w = copy;
  benchmark::DoNotOptimize(grant);
}

// Seconds per call of cycle, over a fixed number of calls.
template <typename Cycle>
double seconds_per_cycle(Cycle cycle) {
  constexpr int kReps = 1000000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReps; ++i) cycle();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kReps;
}

// Runs body once per iteration and sets the counters described above.
template <typename Body>
void run_formal(benchmark::State& state, double baseline_seconds, Body body) {
  const std::int64_t live = live_object_count();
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
  state.counters["live_after"] = static_cast<double>(live_object_count() - live);
  state.counters["x_plain"] = own / baseline_seconds;
}

void BM_Baseline_PlainGateCycle(benchmark::State& state) {
  PlainGate gate{32, std::nullopt};
  for (auto _ : state) plain_gate_cycle(gate);
}
BENCHMARK(BM_Baseline_PlainGateCycle);

void BM_GateAcquireGrantCycle(benchmark::State& state) {
  PlainGate plain{32, std::nullopt};
  const double baseline = seconds_per_cycle([&plain] { plain_gate_cycle(plain); });
  Gate gate = gate::opened(32);
  run_formal(state, baseline, [&gate] {
    Acquire a = gate::acquire(gate.clone(), 1);
    gate = std::get<Acquire::Acquired>(a.value).gate;
    gate = gate::grant(gate.clone(), 1);
    benchmark::DoNotOptimize(gate);
  });
}
BENCHMARK(BM_GateAcquireGrantCycle);

void BM_Baseline_PlainWindowCycle(benchmark::State& state) {
  PlainWindow w{32, 0, 16};
  for (auto _ : state) plain_window_cycle(w);
}
BENCHMARK(BM_Baseline_PlainWindowCycle);

void BM_WindowArriveConsumeCycle(benchmark::State& state) {
  PlainWindow plain{32, 0, 16};
  const double baseline = seconds_per_cycle([&plain] { plain_window_cycle(plain); });
  Window w = window::opened(32);
  run_formal(state, baseline, [&w] {
    Arrival a = window::arrive(w.clone());
    w = std::get<Arrival::Accepted>(a.value).window;
    Granted g = window::consume(w.clone());
    w = g.window;
    benchmark::DoNotOptimize(g.grant);
  });
}
BENCHMARK(BM_WindowArriveConsumeCycle);

}  // namespace
}  // namespace formal::credit
