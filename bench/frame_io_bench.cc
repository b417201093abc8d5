// Frame I/O and credit throughput, each beside a baseline from the same run:
// - 64 CHUNK frames of 256 KiB written with FrameWriter and read with
//   FrameReader across a pipe (encode, prefix, flush, size check, decode),
//   against the same bytes pushed through a pipe with plain write(2)/read(2);
// - one credit taken from and granted back to a CreditGate (two formal calls
//   under the gate's mutex, one wake-up), against a mutex-guarded counter doing
//   the same arithmetic.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trevik/credit/credit_gate.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"

namespace {

using trevik::Bytes;
using trevik::Frame;

constexpr int kFrames = 64;

Frame chunk_frame() {
  Bytes payload(256 * 1024);
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(k * 131 + 7);
  return Frame::chunk(trevik::MessageId::uint(1), "stream-0", 0, std::move(payload), 0, 0);
}

struct PipeFds {
  PipeFds() {
    if (::pipe(fds) != 0) std::abort();
  }
  ~PipeFds() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2];
};

void BM_Pipe_Raw(benchmark::State& state) {
  Bytes body = trevik::encode_frame(chunk_frame()).value();
  body.insert(body.begin(), 4, 0);
  Bytes in(body.size());
  PipeFds p;
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kFrames; ++i) {
        for (size_t off = 0; off < body.size();)
          off += ::write(p.fds[1], &body[off], body.size() - off);
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      for (size_t off = 0; off < in.size();) off += ::read(p.fds[0], &in[off], in.size() - off);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * body.size()));
}

void BM_Pipe_Frames(benchmark::State& state) {
  const Frame frame = chunk_frame();
  const size_t wire = trevik::encode_frame(frame).value().size() + 4;
  PipeFds p;
  trevik::FrameReader reader(p.fds[0]);
  trevik::FrameWriter writer(p.fds[1]);
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kFrames; ++i) {
        if (!writer.write(frame).ok()) std::abort();
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      auto got = reader.read();
      if (!got.ok() || !got->has_value()) std::abort();
      benchmark::DoNotOptimize(got);
    }
    sender.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrames * wire));
}

void BM_Credit_Mutex(benchmark::State& state) {
  std::mutex mu;
  uint64_t credit = 32;
  for (auto _ : state) {
    {
      std::lock_guard lock(mu);
      if (credit >= 1) credit -= 1;
    }
    {
      std::lock_guard lock(mu);
      credit += 1;
    }
    benchmark::DoNotOptimize(credit);
  }
}

void BM_Credit_Gate(benchmark::State& state) {
  trevik::CreditGate gate(32);
  for (auto _ : state) {
    auto taken = gate.try_acquire(1);
    benchmark::DoNotOptimize(taken);
    gate.grant(1);
  }
}

BENCHMARK(BM_Pipe_Raw)->UseRealTime();
BENCHMARK(BM_Pipe_Frames)->UseRealTime();
BENCHMARK(BM_Credit_Mutex);
BENCHMARK(BM_Credit_Gate);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\n%-14s %14s %14s %8s\n", "measure", "ns", "baseline ns", "ratio");
    const char* rows[][3] = {
        {"frame I/O", "BM_Pipe_Frames/real_time", "BM_Pipe_Raw/real_time"},
        {"credit gate", "BM_Credit_Gate", "BM_Credit_Mutex"},
    };
    for (const auto& [label, run, base] : rows) {
      if (!ns_.count(run) || !ns_.count(base)) continue;
      std::printf("%-14s %14.1f %14.1f %7.2fx\n", label, ns_.at(run), ns_.at(base),
                  ns_.at(run) / ns_.at(base));
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Keeps freed 256 KiB bodies in the heap, so the figures do not depend on run order.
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
