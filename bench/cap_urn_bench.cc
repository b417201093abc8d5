// Parsing the cartridge's twelve cap URN texts (the identity cap and the eleven model caps),
// one benchmark per text, in ns per parse. Baseline, measured in the same run: copying the
// same text into a new string. The counter "x_copy" is the parse time over the copy time.
// The canonical text of each parsed cap is timed the same way.
//
// Dispatch: each cap text in turn is the request, asked of all twelve registered caps
// (CapUrn::is_dispatchable), in ns per dispatch (twelve questions). Baseline: comparing
// the request's canonical text with the twelve registered texts, the cheapest lookup
// there could be (exact text only); "x_text" is the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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

std::vector<urn::CapUrn> registered_caps() {
  std::vector<urn::CapUrn> caps;
  for (std::string_view text : kCaps) caps.push_back(urn::CapUrn::from_string(text).value());
  return caps;
}

template <typename Body>
double ns_per_call(Body body) {
  constexpr int kReps = 20000;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < kReps; ++r) body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         kReps;
}

void BM_Dispatch(benchmark::State& state) {
  const std::vector<urn::CapUrn> caps = registered_caps();
  const urn::CapUrn request = caps[state.range(0)];
  std::vector<std::string> texts;
  for (const urn::CapUrn& c : caps) texts.push_back(c.to_string());
  const std::string request_text = request.to_string();

  const double baseline = ns_per_call([&] {
    int equal = 0;
    for (const std::string& t : texts) equal += t == request_text ? 1 : 0;
    benchmark::DoNotOptimize(equal);
    benchmark::ClobberMemory();
  });
  int served = 0;
  std::int64_t iterations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    served = 0;
    for (const urn::CapUrn& c : caps) served += c.is_dispatchable(request) ? 1 : 0;
    benchmark::DoNotOptimize(served);
    ++iterations;
  }
  const double own =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(iterations);
  state.counters["ns"] = own;
  state.counters["ns_per_cap"] = own / static_cast<double>(caps.size());
  state.counters["text_ns"] = baseline;
  state.counters["x_text"] = own / baseline;
  state.counters["served"] = served;
  state.SetLabel(std::string(kCaps[state.range(0)].substr(0, 48)));
}

BENCHMARK(BM_Parse)->DenseRange(0, std::size(kCaps) - 1);
BENCHMARK(BM_CanonicalText)->DenseRange(0, std::size(kCaps) - 1);
BENCHMARK(BM_Dispatch)->DenseRange(0, std::size(kCaps) - 1);

}  // namespace
