// Host frame mode measured end to end: this program plays the host, starts
// bench_cartridge as a child on two pipes, completes the handshake and drives
// requests through the real runtime. Each figure is printed beside a raw-pipe
// baseline with the same block sizes, measured in the same run against the same
// program in a raw mode, and their ratio:
//
//  (a) latency of one small identity request (REQ, one 64-byte argument, END,
//      answered by STREAM_START, CHUNK, STREAM_END, END): p50 and p99, against a
//      ping-pong of the same number of bytes through a child that echoes them;
//  (b) identity requests per second with 1, 16 and 256 in flight, against the
//      same ping-pong with as many blocks in flight;
//  (c) a 1 GiB stream from the cartridge in 256 KiB chunks under the default
//      window of 32 (the host grants credit back half a window at a time), and
//      again with 4 KiB chunks, against the same bytes written to a pipe in
//      blocks of the chunk size; five rounds each, framed and raw in turn,
//      compared by their medians;
//  (d) CHUNK frames per second for 8-character texts, against blocks of the
//      same size as one such frame.
//
// The raw emitter widens its output pipe where host frame mode would (blocks of
// 64 KiB or more), so both sides of a ratio use one pipe size.
//
// A timed program, not a test: it prints its figures and exits 0. The host side
// does no more work than a host must (it does not verify checksums). Arguments
// pick cases by letter (`cartridge_host_bench c d`); none runs them all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "bench_process.h"
#include "platform/heap_retention.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame.h"
#include "trevik/limits.h"

namespace {

using bench_host::Child;
using bench_host::FramedHost;
using bench_host::read_exactly;
using bench_host::wire_size;
using bench_host::write_all;
using bench_support::die;

using trevik::Bytes;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::Limits;
using trevik::MessageId;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr const char* kIdentity = "cap:effect=none";
constexpr const char* kEmit = "cap:in=media:;op=emit;out=media:";
constexpr const char* kProgram = BENCH_CARTRIDGE_PATH;

// The frames of a call of `cap` with one bytes argument.
std::vector<Frame> request_frames(const MessageId& id, const std::string& cap, const Bytes& value) {
  return bench_host::request_frames(id, cap, "media:", CborValue::bytes(value));
}

const Limits kOffer{
    .max_frame = 16'777'216, .max_chunk = 262'144, .max_reorder_buffer = 64, .initial_credit = 32};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// ---- (a) and (b).

const Bytes kSmallValue(64, 0x61);

// The bytes one identity round trip moves: the request's frames one way, the
// response's (the same value back) the other.
size_t identity_block() {
  size_t n = 0;
  for (const Frame& f : request_frames(MessageId::new_uuid(), kIdentity, kSmallValue)) {
    n += wire_size(f);
  }
  return n;
}

std::vector<double> framed_latencies(int count) {
  FramedHost host(kProgram, kOffer);
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    MessageId id = MessageId::new_uuid();
    auto t0 = Clock::now();
    host.send_all(request_frames(id, kIdentity, kSmallValue));
    host.drain(id);
    us.push_back(seconds_since(t0) * 1e6);
  }
  return us;
}

std::vector<double> raw_latencies(int count, size_t block) {
  Child echo(kProgram, {"raw-echo", std::to_string(block)});
  Bytes out(block, 0x61), in(block);
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    write_all(echo.to(), out.data(), block);
    read_exactly(echo.from(), in.data(), block);
    us.push_back(seconds_since(t0) * 1e6);
  }
  return us;
}

// Requests per second with `in_flight` outstanding.
double framed_rate(int count, int in_flight) {
  FramedHost host(kProgram, kOffer);
  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;
  auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return outstanding < in_flight; });
        ++outstanding;
      }
      host.send_all(request_frames(MessageId::new_uuid(), kIdentity, kSmallValue));
    }
  });
  for (int done = 0; done < count;) {
    Frame f = host.read();
    if (f.frame_type == FrameType::Err) die("an identity request failed");
    if (f.frame_type != FrameType::End) continue;
    ++done;
    std::lock_guard lock(mu);
    --outstanding;
    cv.notify_one();
  }
  double rate = count / seconds_since(t0);
  sender.join();
  return rate;
}

double raw_rate(int count, int in_flight, size_t block) {
  Child echo(kProgram, {"raw-echo", std::to_string(block)});
  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;
  auto t0 = Clock::now();
  std::thread sender([&] {
    Bytes out(block, 0x61);
    for (int i = 0; i < count; ++i) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return outstanding < in_flight; });
        ++outstanding;
      }
      write_all(echo.to(), out.data(), block);
    }
  });
  Bytes in(block);
  for (int done = 0; done < count; ++done) {
    read_exactly(echo.from(), in.data(), block);
    std::lock_guard lock(mu);
    --outstanding;
    cv.notify_one();
  }
  double rate = count / seconds_since(t0);
  sender.join();
  return rate;
}

// ---- (c) and (d).

struct StreamFigures {
  double seconds;
  uint64_t chunks;
  uint64_t bytes;
};

StreamFigures framed_stream(const Limits& offer, const std::string& spec) {
  FramedHost host(kProgram, offer);
  MessageId id = MessageId::new_uuid();
  auto t0 = Clock::now();
  host.send_all(request_frames(id, kEmit, Bytes(spec.begin(), spec.end())));
  auto [chunks, bytes] = host.drain(id);
  return {seconds_since(t0), chunks, bytes};
}

double raw_stream_seconds(uint64_t total, size_t block) {
  Child emitter(kProgram, {"raw-emit", std::to_string(total), std::to_string(block)});
  Bytes buf(block);
  auto t0 = Clock::now();
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::read(emitter.from(), buf.data(), buf.size());
    if (r < 0) die("read");
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  if (got != total) die("the raw stream came short");
  return seconds_since(t0);
}

void print_ratio_line(const char* what, double framed, double raw, const char* unit) {
  std::printf("%-44s %12.1f %-6s raw pipe %12.1f %-6s ratio %.2f\n", what, framed, unit, raw, unit,
              framed / raw);
}

int run_cases(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // As the cartridge does in host frame mode: the host frees a payload per
  // frame, which must not cost fresh pages for every frame.
  platform::retain_freed_heap(trevik::kAbsoluteMaxFrame, size_t{64} << 20);
  constexpr uint64_t kGiB = 1ull << 30;
  std::string picked;
  // Options meant for the other benchmarks (scripts/bench passes a filter to
  // every one) are no case letters.
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') picked += argv[i];
  }
  auto wanted = [&picked](char c) { return picked.empty() || picked.find(c) != std::string::npos; };

  // (a)
  const size_t block = identity_block();
  if (wanted('a')) {
    framed_latencies(200);  // warm-up
    std::vector<double> framed = framed_latencies(5000);
    std::vector<double> raw = raw_latencies(5000, block);
    std::printf("(a) identity request latency (raw block %zu bytes each way)\n", block);
    print_ratio_line("    p50", percentile(framed, 0.50), percentile(raw, 0.50), "us");
    print_ratio_line("    p99", percentile(framed, 0.99), percentile(raw, 0.99), "us");
  }

  // (b)
  if (wanted('b')) {
    std::printf("(b) pipelined identity requests\n");
    for (int in_flight : {1, 16, 256}) {
      const int count = in_flight == 1 ? 5000 : 40000;
      std::string label = "    " + std::to_string(in_flight) + " in flight";
      print_ratio_line(label.c_str(), framed_rate(count, in_flight),
                       raw_rate(count, in_flight, block), "req/s");
    }
  }

  // (c) Each size runs kRounds times, framed and raw taking turns, and the
  // medians are compared: on a shared machine the speed of a pipe itself swings
  // several times from one second to the next.
  if (wanted('c')) {
    constexpr int kRounds = 5;
    std::printf("(c) 1 GiB stream, window of %llu chunks (medians of %d rounds)\n",
                static_cast<unsigned long long>(kOffer.initial_credit), kRounds);
    for (uint64_t chunk : {uint64_t{262'144}, uint64_t{4096}}) {
      Limits offer = kOffer;
      offer.max_chunk = chunk;
      std::vector<double> framed_rates, raw_rates;
      uint64_t chunks = 0;
      for (int round = 0; round < kRounds; ++round) {
        StreamFigures f = framed_stream(offer, "bytes " + std::to_string(kGiB) + " 1048576");
        framed_rates.push_back(kGiB / f.seconds / 1e6);
        raw_rates.push_back(kGiB / raw_stream_seconds(kGiB, chunk) / 1e6);
        chunks = f.chunks;
      }
      std::string label = "    " + std::to_string(chunk / 1024) + " KiB chunks (" +
                          std::to_string(chunks) + " CHUNKs)";
      print_ratio_line(label.c_str(), percentile(framed_rates, 0.5), percentile(raw_rates, 0.5),
                       "MB/s");
      auto [framed_min, framed_max] = std::minmax_element(framed_rates.begin(), framed_rates.end());
      auto [raw_min, raw_max] = std::minmax_element(raw_rates.begin(), raw_rates.end());
      std::printf("%-44s [%.0f-%.0f]  raw pipe [%.0f-%.0f]\n", "      range", *framed_min,
                  *framed_max, *raw_min, *raw_max);
    }
  }

  // (d)
  if (wanted('d')) {
    constexpr uint64_t kTiny = 1'000'000;
    StreamFigures tiny = framed_stream(kOffer, "texts " + std::to_string(kTiny) + " 8");
    Bytes tiny_payload = trevik::encode_cbor(CborValue::text("tttttttt")).value();
    Frame tiny_frame = Frame::chunk(MessageId::new_uuid(), "0f1e2d3c-4b5a-4987-a6b5-c4d3e2f10a1b",
                                    3, tiny_payload, 123'456, 0xffffffffffffffffull);
    const size_t tiny_block = wire_size(tiny_frame);
    double raw_tiny = raw_stream_seconds(kTiny * tiny_block, tiny_block);
    std::printf("(d) tiny CHUNKs (8-character texts; raw block %zu bytes)\n", tiny_block);
    print_ratio_line("    frames per second", tiny.chunks / tiny.seconds, kTiny / raw_tiny, "/s");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_cases(argc, argv);
  } catch (const bench_support::BenchFailure& failure) {
    std::fprintf(stderr, "cartridge_host_bench: %s\n", failure.what.c_str());
    return 1;
  }
}
