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

#include "platform/heap_retention.h"
#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_writer.h"
#include "trevik/flow/seq_assigner.h"
#include "trevik/frame.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/limits.h"

extern char** environ;

namespace {

using trevik::Bytes;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::Limits;
using trevik::MessageId;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cartridge_host_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A child on two pipes: its standard input and output. Standard error is shared.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    args.insert(args.begin(), BENCH_CARTRIDGE_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    close_input();
    Bytes sink(65536);
    while (::read(from_, sink.data(), sink.size()) > 0) {
    }
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int to() const { return to_; }
  int from() const { return from_; }
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

void write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) die("write to the child");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void read_exactly(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, data, n);
    if (r <= 0) die("read from the child");
    data += r;
    n -= static_cast<size_t>(r);
  }
}

// ---- The framed side.

constexpr const char* kIdentity = "cap:effect=none";
constexpr const char* kEmit = "cap:in=media:;op=emit;out=media:";

Frame host_hello(const Limits& offer) {
  Frame hello(FrameType::Hello, MessageId::uint(0));
  hello.meta = trevik::Meta{
      {"initial_credit", CborValue::uint(offer.initial_credit)},
      {"max_chunk", CborValue::uint(offer.max_chunk)},
      {"max_frame", CborValue::uint(offer.max_frame)},
      {"max_reorder_buffer", CborValue::uint(offer.max_reorder_buffer)},
      {"version", CborValue::uint(trevik::kProtocolVersion)},
  };
  return hello;
}

// The request frames of a one-argument call of `cap`.
std::vector<Frame> request_frames(const MessageId& id, const std::string& cap, const Bytes& value) {
  Bytes payload = trevik::encode_cbor(CborValue::bytes(value)).value();
  uint64_t sum = trevik::cartridge_runtime::chunk_checksum(payload);
  std::vector<Frame> frames;
  frames.push_back(Frame::req(id, cap, Bytes{}, "application/cbor").value());
  frames.push_back(Frame::stream_start(id, "arg", "media:", std::nullopt));
  frames.push_back(Frame::chunk(id, "arg", 0, std::move(payload), 0, sum));
  frames.push_back(Frame::stream_end(id, "arg", 1));
  frames.push_back(Frame::end(id, std::nullopt));
  return frames;
}

size_t wire_size(const Frame& frame) {
  return trevik::encode_frame(frame).value().size() + trevik::kLengthPrefixBytes;
}

class FramedHost {
 public:
  explicit FramedHost(const Limits& offer)
      : child_({}), reader_(child_.from(), offer), writer_(child_.to(), offer) {
    send(host_hello(offer));
    Frame reply = read();
    if (reply.frame_type != FrameType::Hello) die("no HELLO from the cartridge");
    limits_ = Limits{reply.hello_max_frame().value_or(0), reply.hello_max_chunk().value_or(0),
                     reply.hello_max_reorder_buffer().value_or(0),
                     reply.hello_initial_credit().value_or(0)};
    reader_.set_limits(limits_);
    writer_.set_limits(limits_);
    // Nothing is routed to a cartridge before the host's network policy.
    Frame policy(FrameType::Policy, MessageId::uint(0));
    policy.meta = trevik::Meta{{"network", CborValue::text("full")}};
    send(std::move(policy));
  }
  ~FramedHost() { child_.close_input(); }

  const Limits& limits() const { return limits_; }

  void send(Frame frame) {
    std::lock_guard lock(mu_);
    seq_.assign(frame);
    if (!writer_.write(frame).ok()) die("writing a frame");
    if (frame.frame_type == FrameType::End) seq_.remove(frame.flow_key());
  }
  void send_all(std::vector<Frame> frames) {
    for (Frame& f : frames) send(std::move(f));
  }
  Frame read() {
    auto frame = reader_.read();
    if (!frame.ok()) die("reading a frame: " + frame.error().to_string());
    if (!frame->has_value()) die("the cartridge closed its output");
    return std::move(**frame);
  }

  // Reads one request's response to its END, granting credit back half a
  // window at a time; returns the CHUNKs and their payload bytes.
  std::pair<uint64_t, uint64_t> drain(const MessageId& id) {
    uint64_t chunks = 0, bytes = 0;
    std::map<std::string, uint64_t> unreturned;
    const uint64_t half = std::max<uint64_t>(1, limits_.initial_credit / 2);
    for (;;) {
      Frame f = read();
      if (f.frame_type == FrameType::Err)
        die("the request failed: " + f.error_message().value_or(""));
      if (!(f.id == id)) continue;
      if (f.frame_type == FrameType::Chunk) {
        ++chunks;
        bytes += f.payload ? f.payload->size() : 0;
        uint64_t& n = unreturned[*f.stream_id];
        if (++n >= half) {
          send(Frame::credit_frame(id, *f.stream_id, n, /*response=*/true));
          n = 0;
        }
      } else if (f.frame_type == FrameType::End) {
        return {chunks, bytes};
      }
    }
  }

 private:
  Child child_;
  trevik::FrameReader reader_;
  std::mutex mu_;
  trevik::FrameWriter writer_;
  trevik::SeqAssigner seq_;
  Limits limits_;
};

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
  FramedHost host(kOffer);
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
  Child echo({"raw-echo", std::to_string(block)});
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
  FramedHost host(kOffer);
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
  Child echo({"raw-echo", std::to_string(block)});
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
  FramedHost host(offer);
  MessageId id = MessageId::new_uuid();
  auto t0 = Clock::now();
  host.send_all(request_frames(id, kEmit, Bytes(spec.begin(), spec.end())));
  auto [chunks, bytes] = host.drain(id);
  return {seconds_since(t0), chunks, bytes};
}

double raw_stream_seconds(uint64_t total, size_t block) {
  Child emitter({"raw-emit", std::to_string(total), std::to_string(block)});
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

}  // namespace

int main(int argc, char** argv) {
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
