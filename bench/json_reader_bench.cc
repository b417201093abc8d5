// Throughput of the strict JSON reader on a document of records, beside a general-purpose
// JSON parser building its tree from the same bytes. Each benchmark reports its speed as a
// ratio to that baseline ("vs_baseline", above 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json/read.h"
#include "common/json/reader.h"
#include "common/json/record.h"
#include "common/json/value.h"

namespace {

namespace json = common::json;
using Clock = std::chrono::steady_clock;

struct Row {
  std::string id;
  // Needs 64 bits: the last record holds 1000003 * 19999 = 19999059997, well past the 32-bit
  // maximum.
  std::uint64_t size = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<std::string> note;
  bool done = false;
  std::vector<std::string> tags;
};

bool read_json(json::Reader& r, Row& v) {
  return json::Record(r, "Row")
      .required("id", v.id)
      .required("size", v.size)
      .required("start", v.start)
      .required("end", v.end)
      .optional("note", v.note)
      .defaulted("done", v.done)
      .defaulted("tags", v.tags)
      .read();
}

// Builds the input on the first call and returns the same string afterwards, so every benchmark
// and the baseline parse identical bytes.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "[";
    for (int i = 0; i < 20000; ++i) {
      if (i > 0) s += ",\n";
      s += R"({"id": "0123456789abcdef0123456789abcdef)" + std::to_string(i) + R"(", "size": )" +
           std::to_string(1000003ull * i) + R"(, "start": )" + std::to_string(i) + R"(, "end": )" +
           std::to_string(i + 7) +
           R"(, "note": null, "done": true, "tags": ["gguf", "q4-k-m", "caf\u00e9"]})";
    }
    return s + "]";
  }();
  return doc;
}

// Averages 20 parses once per process; later calls return the stored figure, so all ratios share
// one denominator.
double baseline_seconds_per_parse() {
  static const double seconds = [] {
    const int runs = 20;
    auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
      auto v = nlohmann::json::parse(document());
      benchmark::DoNotOptimize(v);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / runs;
  }();
  return seconds;
}

template <typename F>
void run(benchmark::State& state, F&& parse_once) {
  // Fetched before the clock starts, because the first call runs the 20 baseline parses and would
  // otherwise count against this benchmark.
  const double baseline = baseline_seconds_per_parse();
  auto start = Clock::now();
  std::int64_t n = 0;
  for (auto _ : state) {
    parse_once();
    ++n;
  }
  // Mean wall time per call, including destruction of whatever parse_once builds, as in the
  // baseline loop. With a baseline of 40 ms and 10 ms here, the counter reads 4.
  const double ours = std::chrono::duration<double>(Clock::now() - start).count() / n;
  state.SetBytesProcessed(n * static_cast<std::int64_t>(document().size()));
  state.counters["vs_baseline"] = baseline / ours;
}

// Repeats the baseline's own work through run(), so its ratio should sit near 1 and shows how
// noisy the others are.
void BM_BaselineTree(benchmark::State& state) {
  run(state, [] {
    auto v = nlohmann::json::parse(document());
    benchmark::DoNotOptimize(v);
  });
}

void BM_SkipWholeDocument(benchmark::State& state) {
  run(state, [] {
    json::Reader r(document());
    bool ok = r.skip_value() && r.finish();
    benchmark::DoNotOptimize(ok);
  });
}

void BM_FreeValueTree(benchmark::State& state) {
  run(state, [] {
    auto v = json::read_document<nlohmann::json>(document());
    benchmark::DoNotOptimize(v);
  });
}

void BM_Records(benchmark::State& state) {
  run(state, [] {
    auto rows = json::read_document<std::vector<Row>>(document());
    // A failed read stops the program, so an early exit on an error cannot pass for a fast parse.
    if (!rows.ok()) std::abort();
    benchmark::DoNotOptimize(rows);
  });
}

}  // namespace

BENCHMARK(BM_BaselineTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipWholeDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeValueTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Records)->Unit(benchmark::kMillisecond);
