// Parsing the cartridge's twelve cap URN texts (the identity cap and the eleven model caps),
// one benchmark per text, in ns per parse. Baseline, measured in the same run: copying the
// same text into a new string. The counter "x_copy" is the parse time over the copy time.
// The canonical text of each parsed cap is timed the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "urn/cap_urn.h"

namespace {

constexpr std::string_view kCaps[] = {
    "cap:effect=none",
    "cap:in=\"media:fmt=json;model-arch-list;record\";list-compatible-models;out=\"media:enc=utf-"
    "8;model-list;record\"",
    "cap:in=\"media:enc=utf-8;model-spec\";model-availability;out=\"media:enc=utf-8;model-"
    "availability;record\"",
    "cap:in=\"media:enc=utf-8;model-spec\";model-contents;out=\"media:enc=utf-8;model-contents;"
    "record\"",
    "cap:delete-model;in=\"media:enc=utf-8;model-spec\";out=\"media:enc=utf-8;model-delete-"
    "result;record\"",
    "cap:download-model;in=\"media:enc=utf-8;model-spec\";out=\"media:download-result;enc=utf-8;"
    "record\"",
    "cap:in=\"media:enc=utf-8;model-repo;record\";list-models;out=\"media:enc=utf-8;model-list;"
    "record\"",
    "cap:in=\"media:enc=utf-8;model-spec\";model-path;out=\"media:enc=utf-8;model-path;record\"",
    "cap:in=\"media:enc=utf-8;model-spec\";model-status;out=\"media:enc=utf-8;model-status;"
    "record\"",
    "cap:in=\"media:enc=utf-8;model-spec\";out=\"media:fmt=json;record;refined-model-spec\";"
    "refine-model-spec",
    "cap:in=\"media:enc=utf-8;model-spec\";out=\"media:fmt=json;model-filter-resolution;record\";"
    "resolve-model-filters",
    "cap:in=\"media:fmt=json;model-search-request;record\";out=\"media:fmt=json;model-search-"
    "response;record\";search-models",
};

double copy_ns(std::string_view text) {
  constexpr int kReps = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kReps; ++r) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         kReps;
}

template <typename Body>
void run(benchmark::State& state, std::string_view text, Body body) {
  const double baseline = copy_ns(text);
  std::int64_t iterations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    ++iterations;
  }
  const double own =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(iterations);
  state.counters["ns"] = own;
  state.counters["copy_ns"] = baseline;
  state.counters["x_copy"] = own / baseline;
  state.SetLabel(std::string(text.substr(0, 48)));
}

void BM_Parse(benchmark::State& state) {
  const std::string_view text = kCaps[state.range(0)];
  if (!urn::CapUrn::from_string(text).ok()) {
    state.SkipWithError("cap URN does not parse");
    return;
  }
  run(state, text, [&] {
    auto cap = urn::CapUrn::from_string(text);
    benchmark::DoNotOptimize(cap);
  });
}

void BM_CanonicalText(benchmark::State& state) {
  const std::string_view text = kCaps[state.range(0)];
  auto cap = urn::CapUrn::from_string(text);
  if (!cap.ok()) {
    state.SkipWithError("cap URN does not parse");
    return;
  }
  run(state, text, [&] {
    std::string canonical = cap->to_string();
    benchmark::DoNotOptimize(canonical);
  });
}

BENCHMARK(BM_Parse)->DenseRange(0, std::size(kCaps) - 1);
BENCHMARK(BM_CanonicalText)->DenseRange(0, std::size(kCaps) - 1);

}  // namespace
