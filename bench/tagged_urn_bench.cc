// Parsing and printing tagged URNs of growing size. Baseline, measured in the same run:
// inserting the same key/value pairs, already split, into the ordered tag map. The counter
// "x_map_insert" is the URN operation's time over the baseline's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "urn/tagged_urn.h"

namespace {

struct Workload {
  std::string text;
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Builds the URN text and the same pairs already split. The multiplier scatters the keys so that
// larger workloads do not arrive in ascending order: 4 tags use modulus 41 and give key0, key6,
// key12, key18. Keys stay distinct for the sizes registered below, and the int product still fits
// at 100000 tags.
Workload make_workload(int tags) {
  Workload w;
  w.text = "media:";
  for (int i = 0; i < tags; ++i) {
    std::string key = "key" + std::to_string(i * 7919 % (tags * 10 + 1));
    std::string value = "value-" + std::to_string(i);
    if (i > 0) w.text += ";";
    w.text += key + "=" + value;
    // Moved only after both strings have been appended to the text.
    w.pairs.emplace_back(std::move(key), std::move(value));
  }
  return w;
}

// Mean seconds to fill one map, over 20 repetitions; copying the strings and destroying each map
// are inside the timed span.
double baseline_seconds(const Workload& w) {
  constexpr int kReps = 20;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kReps; ++r) {
    urn::TagMap map;
    for (const auto& [k, v] : w.pairs) map.emplace(k, v);
    benchmark::DoNotOptimize(map);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kReps;
}

template <typename Body>
void run(benchmark::State& state, const Workload& w, Body body) {
  // Measured before the benchmark loop, so its cost enters neither the library's timing nor `own`.
  const double baseline = baseline_seconds(w);
  std::int64_t iterations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    ++iterations;
  }
  const double own =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(iterations);
  state.counters["x_map_insert"] = own / baseline;
  state.SetBytesProcessed(static_cast<std::int64_t>(iterations * w.text.size()));
}

void BM_Parse(benchmark::State& state) {
  const Workload w = make_workload(static_cast<int>(state.range(0)));
  run(state, w, [&] {
    auto urn = urn::TaggedUrn::from_string(w.text);
    benchmark::DoNotOptimize(urn);
  });
}

void BM_Print(benchmark::State& state) {
  const Workload w = make_workload(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so that only to_string is timed.
  const auto urn = urn::TaggedUrn::from_string(w.text);
  run(state, w, [&] {
    std::string text = urn->to_string();
    benchmark::DoNotOptimize(text);
  });
}

BENCHMARK(BM_Parse)->Arg(4)->Arg(64)->Arg(100000);
BENCHMARK(BM_Print)->Arg(4)->Arg(64)->Arg(100000);

}  // namespace
