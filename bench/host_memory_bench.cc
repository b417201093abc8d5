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
// With --hub-away (or --hub-away=refusing), the same host meets a hub that has gone away (its
// port refuses connections) from its start, so it holds no answer of the hub: a burst of
// model-status requests (40) every few seconds (3) for a minute, as a dashboard polls. Every
// status then fails; the figures are the answers, the slowest of them from its sending, the most
// threads the process had, its resident set at the end, and how long it took to exit once its
// input closed. A host that shares one failing hub read among the requests waiting for it answers
// each within 2 s, with at most twice the requests in flight plus its own threads.
//
// With --hub-away=silent, the hub answers the host's first status, so that the host remembers
// the repository (for 300 s), and then goes silent: its port accepts connections and never
// answers (silent_hub.h). The same bursts follow; each status now waits on the read of the
// variant's header, which fails once its 4 attempts have each waited 30 s for data, about two
// minutes, so the run waits up to 300 s after the last burst for the answers. The figures are
// the same, with the connections the silent hub accepted and the most requests waiting at once.
// A host whose statuses share the header read under way answers each within one read (150 s) of
// its sending and holds one thread per waiting request (its handler's) plus its own and a few for
// the read, not two per waiting request with a connection each.
//
// With --hub-away=late, the hub answers the host's first status at once (its resident set then is
// the figure before), and from then on holds each answer to a range of the weight for a while
// (20 s) before it sends it, as a hub that hung and came back does. The same bursts follow (for
// 18 s by default: 6 bursts of 40), all waiting on a held header read, so a few reads answer a
// few hundred statuses at once. The figures are the same as the others', with the hub's range
// reads, and the resident set before, at the most (sampled every 20 ms) and 10 s after the last
// answer. A host that holds a read's bytes once for all who wait on it, and gives back what a
// burst took, stays within 200 MiB of where it stood at the most and within 40 MiB after.
//
// A timed program, not a test: it prints its figures and exits 0 (1 when the run itself fails).
//
// Usage: host_memory_bench [--requests N] [--in-flight N] [--baseline N] [--vantorel PATH]
//                          [--dir PARENT] [--env NAME=VALUE]... [--keep]
//        host_memory_bench --hub-away[=refusing|=silent|=late] [--burst N] [--every SECONDS]
//                          [--seconds SECONDS] [--hold SECONDS] [--vantorel PATH] ...
// (--help says what each option does and its default.)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_host.h"
#include "bench_process.h"
#include "common/sha256.h"
#include "platform/memory_footprint.h"
#include "roz_file_server.h"
#include "silent_hub.h"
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

// Where the hub has gone in the hub-away cases.
enum class HubAway {
  kNone,      // the hub answers: the memory case
  kRefusing,  // its port refuses connections from the host's start
  kSilent,    // it answers the host's first status, then accepts connections and never answers
  kLate,      // it answers the host's first status, then holds its answers to ranges a while
};

struct Options {
  int requests = 10'000;
  int in_flight = 50;
  int baseline = 1'000;
  fs::path parent = fs::temp_directory_path();
  fs::path vantorel = VANTOREL_PATH;
  std::vector<std::string> env;
  bool keep = false;
  // The hub-away cases.
  HubAway hub_away = HubAway::kNone;
  int burst = 40;
  int every_seconds = 3;
  std::optional<int> seconds;  // 60, or 18 for the late hub
  int hold_seconds = 20;       // the late hub's hold
  int settle_seconds = 10;     // when the late case reads the resident set after the last answer
  int run_seconds() const { return seconds.value_or(hub_away == HubAway::kLate ? 18 : 60); }
};

// Answers within this time of their sending, and the threads a host may
// have over the requests in flight, for the hub-away case to pass.
constexpr std::chrono::seconds kHubAwayAnswerGoal{2};
// How long a host may take to exit once its input closed, before the run
// kills it and says so; also how long the refusing case waits for answers
// after its last burst.
constexpr std::chrono::seconds kExitBound{60};
// The silent case: how long one read of the silent hub may take (4 attempts
// of 30 s without data, and the waits between them), which is the goal for
// every answer; how long the run waits for answers after its last burst; and
// the threads a host may have beside one per waiting request and its own.
constexpr std::chrono::seconds kSilentAnswerGoal{150};
constexpr std::chrono::seconds kSilentAnswerBound{300};
constexpr int kSilentReadThreads = 8;
// The late case: answers are waited for up to this long after the last
// burst beyond the hold; the resident set is read this long after the last
// answer; and how far above where it stood before the host may be at the
// most and then.
constexpr std::chrono::seconds kLateAnswerBound{60};
constexpr double kLateMostOverMiB = 200;
constexpr double kLateAfterOverMiB = 40;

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
    auto hub = std::make_unique<bench::RozFileServer>(std::vector<bench::ServedModel>{
        bench::ServedModel{kModel,
                           "0123456789abcdef0123456789abcdef01234567",
                           {bench::ServedFile{kWeights, weights, kWeightsBytes, sha, true}}}});
    if (!hub->listening()) die("the hub could not listen on 127.0.0.1");
    env_ = {"VO_ENDPOINT=" + hub->base_url(), "VANTOREL_CACHE_DIR=" + (root_ / "cache").string(),
            "DO_NOT_TRACK=1"};
    env_.insert(env_.end(), o_.env.begin(), o_.env.end());

    const std::string spec = download();
    if (o_.hub_away == HubAway::kRefusing) {
      // Once stopped, the hub's port refuses every connection.
      hub.reset();
      report_hub_away(measure_hub_away(spec, nullptr));
      return 0;
    }
    if (o_.hub_away == HubAway::kSilent || o_.hub_away == HubAway::kLate) {
      report_hub_away(measure_hub_away(spec, std::move(hub)));
      return 0;
    }
    hub->reset_counts();
    const Figures figures = measure(spec);
    report(figures, hub->counts());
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

  struct HubAwayFigures {
    HubAway hub = HubAway::kRefusing;
    bool silent = false;
    std::chrono::seconds answer_bound{0};  // how long answers were waited for after the last burst
    int sent = 0;
    int most_waiting = 0;  // requests sent and not yet answered, at most
    int answered_err = 0;
    int answered_end = 0;
    std::map<std::string, int> errors;  // error text -> how many answered it
    double slowest = 0;                 // seconds from a request's sending to its answer
    std::vector<double> took;           // the same, of every answer

    int within(std::chrono::seconds goal) const {
      return static_cast<int>(std::count_if(took.begin(), took.end(), [&](double t) {
        return t <= std::chrono::duration<double>(goal).count();
      }));
    }
    int most_threads = 0;
    int threads_at_start = 0;
    int unanswered_at_close = 0;         // when the run closed the host's input
    uint64_t rss_end = 0;                // when the run closed the host's input
    std::optional<double> exit_seconds;  // none: killed after kExitBound
    uint64_t hub_connections = 0;        // the silent hub's accepted connections
    uint64_t hub_most_open = 0;          // and the most it held open at once
    // The late hub: the statuses that answered Ready, the range reads it was
    // asked for, and the resident set before the bursts, at the most, and
    // --settle after the last answer.
    int answered_ready = 0;
    uint64_t hub_ranges = 0;
    uint64_t rss_before = 0;
    uint64_t rss_most = 0;
    uint64_t rss_after = 0;
  };

  static int thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
  }

  // Sends one status of `spec` and reads its frames to its END: it must say Ready.
  static void status_ready(bench_host::FramedHost& host, const std::string& spec) {
    const MessageId id = MessageId::new_uuid();
    host.send_all(bench_host::request_frames(id, kStatusCap, kSpecUrn, CborValue::text(spec)));
    bool ready = false;
    for (;;) {
      Frame frame = host.read();
      if (!(frame.id == id)) continue;
      if (frame.frame_type == FrameType::Err) {
        die("the first status failed: " + frame.error_message().value_or(""));
      }
      if (frame.frame_type == FrameType::Chunk && frame.payload) {
        const std::string text(frame.payload->begin(), frame.payload->end());
        ready = ready || text.find(R"("state":"Ready")") != std::string::npos;
      }
      if (frame.frame_type == FrameType::End) break;
    }
    if (!ready) die("the first status did not answer Ready");
  }

  // The hub-away run. With `live` (the hub serving the variant), the host's
  // first status is answered by it; then it gives its port to a silent hub,
  // or, late, holds its answers to ranges. Without, the hub is already gone.
  HubAwayFigures measure_hub_away(const std::string& spec,
                                  std::unique_ptr<bench::RozFileServer> live) {
    bench_host::FramedHost host(o_.vantorel.string(), kOffer, env_);
    const pid_t pid = host.pid();
    HubAwayFigures f;
    f.hub = o_.hub_away;
    f.threads_at_start = thread_count(pid);
    f.silent = o_.hub_away == HubAway::kSilent;
    const bool late = o_.hub_away == HubAway::kLate;
    f.answer_bound = f.silent ? kSilentAnswerBound
                     : late   ? std::chrono::seconds(o_.hold_seconds) + kLateAnswerBound
                              : kExitBound;
    std::unique_ptr<bench::SilentHub> silent;
    if (live) {
      status_ready(host, spec);
      f.rss_before = resident_bytes(pid);
      if (late) {
        live->reset_counts();
        live->hold_ranges(std::chrono::seconds(o_.hold_seconds));
      } else {
        const auto port = static_cast<uint16_t>(live->port());
        live.reset();
        silent = std::make_unique<bench::SilentHub>(port);
        if (!silent->listening())
          die("the silent hub could not listen on port " + std::to_string(port));
      }
    }
    const int bursts = std::max(1, o_.run_seconds() / std::max(1, o_.every_seconds));
    f.sent = bursts * o_.burst;

    std::mutex mu;
    std::condition_variable answered_cv;
    std::unordered_map<MessageId, Clock::time_point> sent_at;  // guarded by mu
    int answered = 0;                                          // guarded by mu
    Clock::time_point last_answer;                             // guarded by mu
    std::atomic<bool> sampling{true};
    std::atomic<int> most_threads{f.threads_at_start};
    std::atomic<uint64_t> most_rss{f.rss_before};
    std::thread sampler([&] {
      while (sampling.load()) {
        const int n = thread_count(pid);
        if (n > most_threads.load()) most_threads.store(n);
        if (late) {
          const std::string path = "/proc/" + std::to_string(pid) + "/status";
          if (auto now = platform::read_memory_footprint(path.c_str())) {
            if (now->resident_bytes > most_rss.load()) most_rss.store(now->resident_bytes);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // Reads every frame until the host closes its output, answers included
    // that come after the run stopped waiting for them.
    std::thread reader([&] {
      while (std::optional<Frame> frame = host.read_or_end()) {
        if (frame->frame_type == FrameType::Chunk && frame->payload) {
          const std::string text(frame->payload->begin(), frame->payload->end());
          if (text.find(R"("state":"Ready")") != std::string::npos) {
            std::lock_guard lock(mu);
            if (sent_at.count(frame->id)) ++f.answered_ready;
          }
          continue;
        }
        if (frame->frame_type != FrameType::Err && frame->frame_type != FrameType::End) continue;
        const Clock::time_point now = Clock::now();
        std::lock_guard lock(mu);
        auto it = sent_at.find(frame->id);
        if (it == sent_at.end()) continue;
        last_answer = now;
        const double took = std::chrono::duration<double>(now - it->second).count();
        f.slowest = std::max(f.slowest, took);
        f.took.push_back(took);
        if (frame->frame_type == FrameType::Err) {
          ++f.answered_err;
          ++f.errors[frame->error_message().value_or("<no message>")];
        } else {
          ++f.answered_end;
        }
        sent_at.erase(it);
        ++answered;
        answered_cv.notify_all();
      }
    });

    const Clock::time_point t0 = Clock::now();
    for (int b = 0; b < bursts; ++b) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(o_.every_seconds) * b);
      for (int i = 0; i < o_.burst; ++i) {
        const MessageId id = MessageId::new_uuid();
        {
          std::lock_guard lock(mu);
          sent_at.emplace(id, Clock::now());
          f.most_waiting = std::max(f.most_waiting, static_cast<int>(sent_at.size()));
        }
        host.send_all(bench_host::request_frames(id, kStatusCap, kSpecUrn, CborValue::text(spec)));
      }
    }
    {
      // A host that answers late is not waited for without end.
      std::unique_lock lock(mu);
      answered_cv.wait_for(lock, f.answer_bound, [&] { return answered == f.sent; });
      f.unanswered_at_close = f.sent - answered;
    }
    f.rss_end = resident_bytes(pid);
    if (late) {
      Clock::time_point settled;
      {
        std::lock_guard lock(mu);
        settled =
            (answered > 0 ? last_answer : Clock::now()) + std::chrono::seconds(o_.settle_seconds);
      }
      std::this_thread::sleep_until(settled);
      f.rss_after = resident_bytes(pid);
      f.rss_most = most_rss.load();
      if (live) f.hub_ranges = live->counts().ranges;
    }

    // Done with it: the host should end within seconds, whatever it still holds.
    const Clock::time_point closed = Clock::now();
    host.close_input();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() - closed > kExitBound) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Clock::now() - closed <= kExitBound) {
      f.exit_seconds = std::chrono::duration<double>(Clock::now() - closed).count();
    }
    reader.join();
    sampling.store(false);
    sampler.join();
    f.most_threads = most_threads.load();
    if (silent) {
      f.hub_connections = silent->accepted();
      f.hub_most_open = silent->most_open();
    }
    std::lock_guard lock(mu);
    for (const auto& [id, at] : sent_at) {
      f.slowest = std::max(f.slowest, std::chrono::duration<double>(closed - at).count());
    }
    return f;
  }

  void report_hub_away(const HubAwayFigures& f) const {
    if (f.hub == HubAway::kLate) {
      std::printf(
          "model-status of a held GGUF variant, the hub late (holding its answers to ranges %d s) "
          "after the host's first status: %d every %d s for %d s, one host process\n",
          o_.hold_seconds, o_.burst, o_.every_seconds, o_.run_seconds());
    } else if (f.silent) {
      std::printf(
          "model-status of a held GGUF variant, the hub silent (accepting connections, never "
          "answering) after the host's first status: %d every %d s for %d s, one host process\n",
          o_.burst, o_.every_seconds, o_.run_seconds());
    } else {
      std::printf(
          "model-status of a held GGUF variant, the hub away (refusing connections): %d every %d "
          "s for %d s, one host process\n",
          o_.burst, o_.every_seconds, o_.run_seconds());
    }
    for (const std::string& e : o_.env) std::printf("    with %s\n", e.c_str());
    std::printf(
        "    answers                     %d of %d (%d ERR, %d END); %d unanswered %lld s "
        "after the last burst, when its input was closed\n",
        f.answered_err + f.answered_end, f.sent, f.answered_err, f.answered_end,
        f.unanswered_at_close, static_cast<long long>(f.answer_bound.count()));
    for (const auto& [text, n] : f.errors) std::printf("      %4d x %s\n", n, text.c_str());
    const bool late = f.hub == HubAway::kLate;
    if (late) std::printf("      %4d x Ready\n", f.answered_ready);
    const std::chrono::seconds answer_goal =
        f.silent ? kSilentAnswerGoal
        : late   ? std::chrono::seconds(o_.hold_seconds) + kHubAwayAnswerGoal
                 : kHubAwayAnswerGoal;
    std::printf("    slowest answer              %8.2f s%s (%d of %d within %lld s)\n", f.slowest,
                f.unanswered_at_close > 0 ? "+" : " ", f.within(answer_goal), f.sent,
                static_cast<long long>(answer_goal.count()));
    // The refusing hub answers within the goal, so a burst is all that waits at
    // once; against the silent one every request of the run may wait.
    const int thread_goal = f.silent || late
                                ? f.most_waiting + f.threads_at_start + kSilentReadThreads
                                : 2 * o_.burst + f.threads_at_start;
    std::printf(
        "    most threads                %8d     (%d at start, at most %d requests waiting; goal "
        "at most %d)\n",
        f.most_threads, f.threads_at_start, f.most_waiting, thread_goal);
    if (f.silent) {
      std::printf("    silent hub connections      %8llu     (at most %llu open at once)\n",
                  static_cast<unsigned long long>(f.hub_connections),
                  static_cast<unsigned long long>(f.hub_most_open));
    }
    if (late) {
      std::printf("    hub range reads             %8llu\n",
                  static_cast<unsigned long long>(f.hub_ranges));
      std::printf("    RSS before                  %8.1f MiB\n", mib(f.rss_before));
      std::printf("    RSS at the most             %8.1f MiB   %+.1f MiB (goal at most +%.0f)\n",
                  mib(f.rss_most), mib(f.rss_most) - mib(f.rss_before), kLateMostOverMiB);
      std::printf("    RSS %2d s after last answer %8.1f MiB   %+.1f MiB (goal at most +%.0f)\n",
                  o_.settle_seconds, mib(f.rss_after), mib(f.rss_after) - mib(f.rss_before),
                  kLateAfterOverMiB);
    }
    std::printf("    RSS at the end              %8.1f MiB\n", mib(f.rss_end));
    if (f.exit_seconds) {
      std::printf("    exit after input closed     %8.2f s\n", *f.exit_seconds);
    } else {
      std::printf("    exit after input closed     none within %lld s: killed\n",
                  static_cast<long long>(kExitBound.count()));
    }
    bool met = f.within(answer_goal) == f.sent && f.most_threads <= thread_goal && f.exit_seconds;
    if (late) {
      met = met && f.answered_ready == f.sent &&
            mib(f.rss_most) - mib(f.rss_before) <= kLateMostOverMiB &&
            mib(f.rss_after) - mib(f.rss_before) <= kLateAfterOverMiB;
      std::printf(
          "    %s (every answer Ready within the hold and %lld s; the resident set at most %.0f "
          "MiB above where it stood before, and %.0f MiB %d s after the last answer; threads "
          "at most one per waiting request plus the host's own and %d)\n",
          met ? "met" : "NOT MET", static_cast<long long>(kHubAwayAnswerGoal.count()),
          kLateMostOverMiB, kLateAfterOverMiB, o_.settle_seconds, kSilentReadThreads);
    } else if (f.silent) {
      std::printf(
          "    %s (every answer within %lld s, one read of the silent hub; threads at most one "
          "per waiting request plus the host's own and %d for the reads)\n",
          met ? "met" : "NOT MET", static_cast<long long>(answer_goal.count()), kSilentReadThreads);
    } else {
      std::printf(
          "    %s (every answer within %lld s, threads at most twice the requests in flight "
          "plus the host's own)\n",
          met ? "met" : "NOT MET", static_cast<long long>(answer_goal.count()));
    }
  }

  Options o_;
  fs::path root_;
  std::vector<std::string> env_;
};

constexpr char kHelp[] =
    R"(The memory and threads of one long-lived vantorel host (host frame mode) answering
model-status requests of a GGUF variant its cache holds. A loopback hub serves the variant, which
`vantorel model-download` fetches first; each status reads the variant's header from the hub.

usage: host_memory_bench [--requests N] [--in-flight N] [--baseline N] [common options]
       host_memory_bench --hub-away[=refusing|=silent|=late] [--burst N] [--every SECONDS]
                         [--seconds SECONDS] [--hold SECONDS] [common options]

The memory case (the default): the host's resident set under many statuses, a number in flight
at a time; it prints the resident set at the start, after the baseline and at the end, and their
ratio (level: at most 1.15 times the baseline and under 200 MiB).
  --requests N        statuses sent in all (default 10000)
  --in-flight N       statuses in flight at a time (default 50)
  --baseline N        the resident set after this many answers is the baseline (default 1000)

The hub-away cases: bursts of statuses, as a dashboard polls, while the hub is away; it prints
the answers (and their error texts), the slowest answer from its sending, the most threads the
host had, its resident set at the end, and how long it took to exit once its input closed.
  --hub-away, --hub-away=refusing
                      the hub's port refuses connections from the host's start; answers are
                      waited for up to 60 s after the last burst (goal: each within 2 s, threads
                      at most twice a burst plus the host's own)
  --hub-away=silent   the hub answers the host's first status (the host then remembers the
                      repository for 300 s), then its port accepts connections and never
                      answers: each status waits on the variant's header read, 4 attempts of
                      30 s without data, about two minutes; answers are waited for up to 300 s
                      after the last burst; also prints the connections the silent hub accepted
                      (goal: each within 150 s, threads at most one per waiting request plus the
                      host's own and 8)
  --hub-away=late     the hub answers the host's first status at once, then holds each answer
                      to a range of the weight (the header reads) --hold seconds before it sends
                      it; bursts are sent for 18 s unless --seconds says otherwise (6 bursts,
                      240 statuses); answers are waited for up to the hold and 60 s after the
                      last burst; also prints the hub's range reads and the resident set before
                      the bursts, at the most and --settle after the last answer (goal: every answer
                      Ready within the hold and 2 s, at most 200 MiB above before at the most and
                      40 MiB after, threads as for the silent hub)
  --burst N           statuses sent at once in each burst (default 40)
  --every SECONDS     seconds from one burst to the next (default 3)
  --seconds SECONDS   how long bursts are sent (default 60: 20 bursts, 800 statuses; 18 for the
                      late hub)
  --hold SECONDS      how long the late hub holds each range answer (default 20)
  --settle SECONDS    when the late case reads the resident set after the last answer
                      (default 10)

Common options:
  --vantorel PATH     the program to measure (default: the one built beside this benchmark)
  --dir PARENT        where the run's temporary directory is made (default: the system's
                      temporary directory)
  --env NAME=VALUE    an environment variable for the program; may be repeated (default: none)
  --keep              keep the temporary directory (default: removed at the end)
  --help, -h          this text
)";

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
    } else if (a == "--hub-away" || a == "--hub-away=refusing") {
      o.hub_away = HubAway::kRefusing;
    } else if (a == "--hub-away=silent") {
      o.hub_away = HubAway::kSilent;
    } else if (a == "--hub-away=late") {
      o.hub_away = HubAway::kLate;
    } else if (a == "--hold") {
      o.hold_seconds = std::stoi(value());
    } else if (a == "--settle") {
      o.settle_seconds = std::stoi(value());
    } else if (a == "--burst") {
      o.burst = std::stoi(value());
    } else if (a == "--every") {
      o.every_seconds = std::stoi(value());
    } else if (a == "--seconds") {
      o.seconds = std::stoi(value());
    } else if (a == "--help" || a == "-h") {
      std::printf("%s", kHelp);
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
