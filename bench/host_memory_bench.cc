// Memory of a long-lived host process: one `vantorel` in host frame mode answers many
// `model-status` requests of a GGUF variant that its cache holds, a number of them in flight at
// a time, as a dashboard polling several models would send them. Each such status reads the
// variant's header from the hub (a 2 MiB range), on whichever handler thread runs it.
//
// The hub is a loopback one (roz_file_server.h) serving a GGUF file from disk; the variant is
// downloaded first with `vantorel model-download`. The figures are the process's resident set
// after the first requests (the baseline, taken in the same run) and at the end, and their
// ratio: a process whose memory stays level ends at most 1.15 times its baseline (and under
// 200 MiB with the defaults). The resident set is also printed every tenth of the run.
//
// A timed program, not a test: it prints its figures and exits 0 (1 when the run itself fails).
//
// Usage: host_memory_bench [--requests N] [--in-flight N] [--baseline N] [--vantorel PATH]
//                          [--dir PARENT] [--env NAME=VALUE]... [--keep]
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "bench_process.h"
#include "common/sha256.h"
#include "platform/memory_footprint.h"
#include "roz_file_server.h"
#include "support/gguf_writer.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/limits.h"

namespace {

namespace fs = std::filesystem;
using bench_support::BenchFailure;
using bench_support::die;
using Clock = std::chrono::steady_clock;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::MessageId;

constexpr char kStatusCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")";
constexpr char kSpecUrn[] = "media:enc=utf-8;model-spec";
constexpr char kModel[] = "bench/Tiny-Llama-GGUF";
constexpr char kWeights[] = "Tiny-Llama.Q4_K_M.gguf";
constexpr char kPattern[] = "media:enc=utf-8;gguf;llm;model-spec;q4-k-m";
// The weights: a header naming the architecture and a chat template, then filler up to this size,
// so that the status's first range (2 MiB) comes back whole.
constexpr size_t kWeightsBytes = size_t{4} << 20;
constexpr double kMaxRatio = 1.15;
constexpr double kMaxEndMiB = 200;

const trevik::Limits kOffer{
    .max_frame = 16'777'216, .max_chunk = 262'144, .max_reorder_buffer = 64, .initial_credit = 32};

struct Options {
  int requests = 10'000;
  int in_flight = 50;
  int baseline = 1'000;
  fs::path parent = fs::temp_directory_path();
  fs::path vantorel = VANTOREL_PATH;
  std::vector<std::string> env;
  bool keep = false;
};

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

uint64_t resident_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::optional<platform::MemoryFootprint> footprint =
      platform::read_memory_footprint(path.c_str());
  if (!footprint) die("cannot read " + path);
  return footprint->resident_bytes;
}

std::string write_weights(const fs::path& path) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  header.string("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
  const std::vector<uint8_t> head = header.bytes();
  std::string body(head.begin(), head.end());
  body.resize(kWeightsBytes, 'w');
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << body;
  if (!out.flush()) die("cannot write " + path.string());
  return common::sha256_hex(body);
}

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}
  ~Bench() {
    if (!root_.empty() && !o_.keep) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  int main() {
    if (!fs::exists(o_.vantorel)) die("no program at " + o_.vantorel.string());
    if (o_.baseline <= 0 || o_.baseline >= o_.requests || o_.in_flight <= 0) {
      die("the baseline must come after at least one request and before the last");
    }
    std::string tmpl = (o_.parent / "vantorel-host-memory-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      die("cannot create a directory under " + o_.parent.string());
    root_ = tmpl;
    const fs::path weights = root_ / "weights.gguf";
    const std::string sha = write_weights(weights);
    bench::RozFileServer hub(
        {bench::ServedModel{kModel,
                            "0123456789abcdef0123456789abcdef01234567",
                            {bench::ServedFile{kWeights, weights, kWeightsBytes, sha, true}}}});
    if (!hub.listening()) die("the hub could not listen on 127.0.0.1");
    env_ = {"VO_ENDPOINT=" + hub.base_url(), "VANTOREL_CACHE_DIR=" + (root_ / "cache").string(),
            "DO_NOT_TRACK=1"};
    env_.insert(env_.end(), o_.env.begin(), o_.env.end());

    const std::string spec = download();
    hub.reset_counts();
    const Figures figures = measure(spec);
    report(figures, hub.counts());
    return 0;
  }

 private:
  struct Figures {
    uint64_t start = 0;
    uint64_t baseline = 0;
    uint64_t end = 0;
    std::vector<std::pair<int, uint64_t>> samples;  // (requests answered, resident bytes)
    double seconds = 0;
  };

  // Downloads the variant and answers its own spec.
  std::string download() {
    const fs::path out = root_ / "download.out", err = root_ / "download.err";
    const std::string plain = std::string("vo:") + kModel;
    bench_support::Run r = bench_support::run(
        {o_.vantorel.string(), "model-download", plain, "--expected-pattern", kPattern}, env_, out,
        err);
    const nlohmann::json answer =
        nlohmann::json::parse(bench_support::read_text(out), nullptr, false);
    if (r.status != 0 || !answer.is_object() || answer.value("success", false) != true) {
      die("the download failed:\n" + bench_support::read_text(out) + bench_support::read_text(err));
    }
    return answer["refined"]["canonical_spec"].get<std::string>();
  }

  Figures measure(const std::string& spec) {
    bench_host::FramedHost host(o_.vantorel.string(), kOffer, env_);
    Figures f;
    f.start = resident_bytes(host.pid());
    const int sample_every = std::max(1, o_.requests / 10);
    std::mutex mu;
    std::condition_variable cv;
    int outstanding = 0;
    const Clock::time_point t0 = Clock::now();
    std::thread sender([&] {
      for (int i = 0; i < o_.requests; ++i) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return outstanding < o_.in_flight; });
          ++outstanding;
        }
        host.send_all(bench_host::request_frames(MessageId::new_uuid(), kStatusCap, kSpecUrn,
                                                 CborValue::text(spec)));
      }
    });
    bool ready_seen = false;
    for (int done = 0; done < o_.requests;) {
      Frame frame = host.read();
      if (frame.frame_type == FrameType::Err) {
        die("a status request failed: " + frame.error_message().value_or(""));
      }
      if (frame.frame_type == FrameType::Chunk && !ready_seen && frame.payload) {
        const std::string text(frame.payload->begin(), frame.payload->end());
        if (text.find(R"("state":"Ready")") == std::string::npos) {
          die("the variant is not answered Ready: " + text);
        }
        ready_seen = true;
      }
      if (frame.frame_type != FrameType::End) continue;
      ++done;
      if (done == o_.baseline) f.baseline = resident_bytes(host.pid());
      if (done % sample_every == 0) f.samples.emplace_back(done, resident_bytes(host.pid()));
      std::lock_guard lock(mu);
      --outstanding;
      cv.notify_one();
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.end = resident_bytes(host.pid());
    sender.join();
    return f;
  }

  void report(const Figures& f, const bench::RequestCounts& hub) const {
    std::printf(
        "model-status of a held GGUF variant: %d requests, %d in flight, one host process\n",
        o_.requests, o_.in_flight);
    for (const std::string& e : o_.env) std::printf("    with %s\n", e.c_str());
    for (const auto& [done, bytes] : f.samples) {
      std::printf("    RSS after %6d            %8.1f MiB\n", done, mib(bytes));
    }
    const double ratio = static_cast<double>(f.end) / static_cast<double>(f.baseline);
    std::printf("    RSS at start                %8.1f MiB\n", mib(f.start));
    std::printf("    RSS after %6d (baseline) %8.1f MiB\n", o_.baseline, mib(f.baseline));
    std::printf("    RSS at the end              %8.1f MiB   ratio %.2f to the baseline\n",
                mib(f.end), ratio);
    std::printf("    %s (at most %.2f times the baseline and under %.0f MiB)\n",
                ratio <= kMaxRatio && mib(f.end) < kMaxEndMiB ? "level" : "NOT LEVEL", kMaxRatio,
                kMaxEndMiB);
    std::printf("    %.0f requests/s; hub requests per status: %.2f\n", o_.requests / f.seconds,
                static_cast<double>(hub.total()) / o_.requests);
  }

  Options o_;
  fs::path root_;
  std::vector<std::string> env_;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--requests") {
      o.requests = std::stoi(value());
    } else if (a == "--in-flight") {
      o.in_flight = std::stoi(value());
    } else if (a == "--baseline") {
      o.baseline = std::stoi(value());
    } else if (a == "--vantorel") {
      o.vantorel = value();
    } else if (a == "--dir") {
      o.parent = value();
    } else if (a == "--env") {
      o.env.push_back(value());
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--help" || a == "-h") {
      std::printf(
          "host_memory_bench [--requests N] [--in-flight N] [--baseline N] [--vantorel PATH]\n"
          "                  [--dir PARENT] [--env NAME=VALUE]... [--keep]\n");
      std::exit(0);
    } else if (a.rfind("--benchmark", 0) == 0) {
      // A filter scripts/bench passes to every benchmark.
    } else {
      die("unknown argument " + a);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return Bench(parse(argc, argv)).main();
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "host_memory_bench: %s\n", failure.what.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_memory_bench: %s\n", e.what());
    return 1;
  }
}
