// Reconstruction benchmark: a file spread over many vorbs is rebuilt through the Vek download
// session, each figure beside a baseline measured in the same run, the cases alternating round
// by round.
//
//   local  the file rebuilt from the local-directory CAS, every chunk read and decompressed,
//          against `cat` of the source file (in the page cache) into a file on the same disk;
//   http   the same file served over loopback by the test CAS server (reconstruction queries
//          and presigned vorb ranges, kept-alive connections), every chunk fetched, decompressed
//          and written, against one curl process fetching the same vorb byte ranges from the
//          same server (the requests the rebuild made, replayed from the server's record) into
//          /dev/null, with --parallel (at most --curl-parallel transfers at once, 8 by default).
//
// Every rebuild runs in a child process (this program with "rebuild"), so that its peak resident
// memory (VmHWM, which the child reports) is its own; the baselines are child processes as well,
// and every time is the wall time of the whole child. Data and outputs live in a temporary
// directory that is removed at the end. Each figure is the median over the rounds; ratios are the
// rebuild's median over the baseline's. The machine may be busy: compare ratios, not times.
//
// Usage: vek_reconstruct_bench [--bytes N] [--rounds N] [--vorb-mib N] [--term-chunks N]
//                              [--scheme none|lz4|bg4] [--cases local,http] [--dir PARENT]
//                              [--curl-parallel N] [--rebuilder PATH] [--compare PATH]
//                              [--rss-only] [--keep]
//   --bytes defaults to VANTOREL_BENCH_BYTES, else 1 GiB; sizes take a k, m or g suffix.
//   --rebuilder runs another build of this program as the rebuild child; --compare PATH adds
//   the rebuilds of another build ("before") to the rounds, beside this one's, with the same
//   data and baselines.
//   --rss-only builds no source file and runs no baseline: the rebuild's peak memory alone
//   (for files larger than the page cache). The http case keeps the served file in this
//   process's memory (about three times its size): for large files run --cases local.
//   The rebuild reads the VO_VEK_ configuration from the environment, so the buffers that bound
//   its memory can be set (VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_SIZE, and
//   VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_PERFILE_SIZE, which each running file adds).
//
//        vek_reconstruct_bench rebuild ENDPOINT FILE_HASH SIZE OUTPUT CACHE_DIR
//   rebuilds one file (what the benchmark runs as its child; handy under perf).
#include <fcntl.h>
#include <spawn.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_cas_builder.h"
#include "bench_process.h"
#include "support/test_cas_server.h"
#include "vek/core/log.h"
#include "vek/data/vek_session.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/simulation/local_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::BenchFailure;
using bench_support::die;
using bench_support::median;
using bench_support::read_text;
using bench_support::Run;
using bench_support::settle;

// Runs argv[0] (looked up in PATH) with standard output to `out` and standard error to `err`.
Run run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  return bench_support::run(argv, {}, out, err);
}

std::optional<std::uint64_t> parse_size(std::string text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t unit = 1;
  switch (std::tolower(static_cast<unsigned char>(text.back()))) {
    case 'k':
      unit = 1ull << 10;
      break;
    case 'm':
      unit = 1ull << 20;
      break;
    case 'g':
      unit = 1ull << 30;
      break;
    default:
      break;
  }
  if (unit != 1) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(text) * unit;
}

struct Options {
  std::uint64_t bytes = 1ull << 30;
  int rounds = 3;
  std::uint64_t vorb_mib = 64;
  std::uint32_t term_chunks = 32;
  vek::core::CompressionScheme scheme = vek::core::CompressionScheme::kLZ4;
  std::vector<std::string> cases = {"local", "http"};
  fs::path parent = fs::temp_directory_path();
  bool rss_only = false;
  bool keep = false;
  int curl_parallel = 8;
  std::optional<fs::path> rebuilder;
  std::optional<fs::path> compare;
};

// Reads the file once so that its pages are in the page cache.
void warm(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

void warm_tree(const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) warm(e.path());
  }
}

class Bench {
 public:
  Bench(Options o, fs::path self) : o_(std::move(o)), self_(std::move(self)) {}

  ~Bench() {
    if (!root_.empty() && !o_.keep) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  int main() {
    std::string tmpl = (o_.parent / "vantorel-reconstruct-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      die("cannot create a directory under " + o_.parent.string());
    root_ = tmpl;
    std::fprintf(stderr, "data in %s\n", root_.c_str());
    prepare_data();

    for (int round = 1; round <= o_.rounds; ++round) {
      std::fprintf(stderr, "round %d/%d\n", round, o_.rounds);
      std::vector<std::function<void()>> steps;
      for (const std::string& c : o_.cases) {
        if (c == "local") {
          // One step, its parts in an order that rotates round by round. Every part runs right
          // after another local part: the step starts with an unmeasured `cat`, so that no
          // part runs straight after the http case, whose memory the machine may have taken
          // back by then (on some virtual machines fresh memory then costs several times
          // more to fault in, which would weigh on whichever part came first).
          std::vector<std::function<void()>> parts;
          parts.push_back([&] { rebuild_local(self_, ""); });
          if (o_.compare) parts.push_back([&] { rebuild_local(*o_.compare, " before"); });
          if (!o_.rss_only) parts.push_back([&] { cat_local(); });
          steps.push_back([this, parts, round] {
            if (!o_.rss_only) cat_local(false);
            for (size_t i = 0; i < parts.size(); ++i) parts[(i + round) % parts.size()]();
          });
        } else if (c == "http") {
          // curl replays the requests of the rebuild before it.
          steps.push_back([&] {
            rebuild_http(self_, "");
            if (!o_.rss_only) curl_http();
          });
          if (o_.compare) steps.push_back([&] { rebuild_http(*o_.compare, " before"); });
        }
      }
      // The order rotates so that no case always runs right after the same other one.
      for (size_t i = 0; i < steps.size(); ++i) steps[(i + round) % steps.size()]();
    }
    report();
    return 0;
  }

 private:
  void prepare_data() {
    bench::CasBuildOptions build;
    build.file_bytes = o_.bytes;
    build.vorb_bytes = o_.vorb_mib << 20;
    build.max_term_chunks = o_.term_chunks;
    build.scheme = o_.scheme;
    cas_dir_ = root_ / "cas";
    source_ = root_ / "source.bin";
    std::fprintf(stderr, "building %llu bytes into the local CAS\n",
                 static_cast<unsigned long long>(o_.bytes));
    const auto start = Clock::now();
    const bool http = std::find(o_.cases.begin(), o_.cases.end(), "http") != o_.cases.end();
    if (http) {
      // The server holds the content in memory; the local CAS and the source are filled from it.
      test_support::TestCasServer::Options server_options;
      server_options.keep_alive = true;
      server_ = std::make_unique<test_support::TestCasServer>(server_options);
      auto built = bench::build_test_cas_content(server_->content(), build);
      if (!built.file) die(built.error);
      file_ = built.built;
      vek::runtime::VekContext context{nullptr, std::make_shared<const vek::config::VekConfig>(),
                                       nullptr};
      auto local = vek::simulation::LocalClient::create(cas_dir_ / "vek" / "vorbs", context);
      if (!local.ok()) die("cannot open the local CAS: " + local.error().to_string());
      if (auto up = server_->content().upload_to(**local); !up.ok()) {
        die("cannot fill the local CAS: " + up.error().to_string());
      }
      if (!o_.rss_only) {
        std::ofstream out(source_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(built.file->bytes.data()),
                  static_cast<std::streamsize>(built.file->bytes.size()));
        if (!out.flush()) die("cannot write " + source_.string());
      }
    } else {
      auto built = bench::build_local_cas_file(
          cas_dir_, o_.rss_only ? std::nullopt : std::optional<fs::path>(source_), build);
      if (!built.file) die(built.error);
      file_ = *built.file;
    }
    std::fprintf(stderr,
                 "built in %.1f s: %llu vorbs, %llu chunks, %llu terms, stored %.1f%% of the "
                 "bytes\n",
                 std::chrono::duration<double>(Clock::now() - start).count(),
                 static_cast<unsigned long long>(file_.vorbs),
                 static_cast<unsigned long long>(file_.chunks),
                 static_cast<unsigned long long>(file_.terms),
                 100.0 * static_cast<double>(file_.stored_bytes) / static_cast<double>(o_.bytes));
    std::fprintf(stderr, "one rebuild by hand: %s rebuild local://%s %s %llu OUTPUT CACHE_DIR\n",
                 self_.c_str(), cas_dir_.c_str(), file_.file_hash.hex().c_str(),
                 static_cast<unsigned long long>(file_.file_bytes));
    settle(root_);
    warm_tree(cas_dir_);
    if (!o_.rss_only) warm(source_);
  }

  fs::path output() const { return root_ / "out.bin"; }

  void clean_output() {
    std::error_code ec;
    fs::remove(output(), ec);
    fs::remove_all(root_ / "vek-cache", ec);
    settle(root_);
  }

  Run rebuild(const fs::path& program, const std::string& endpoint, const std::string& label) {
    clean_output();
    Run r =
        ::run({program.string(), "rebuild", endpoint, file_.file_hash.hex(),
               std::to_string(file_.file_bytes), output().string(), (root_ / "vek-cache").string()},
              root_ / "rebuild.out", root_ / "rebuild.err");
    if (r.status != 0) {
      die(label + ": the rebuild failed (exit " + std::to_string(r.status) + "):\n" +
          read_text(root_ / "rebuild.err"));
    }
    // The answer is the last line (an engine that logs to standard output writes before it).
    std::string last;
    std::istringstream lines(read_text(root_ / "rebuild.out"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) last = line;
    }
    std::istringstream answer(last);
    double inner_seconds = 0;
    long hwm_kib = -1;
    answer >> inner_seconds >> hwm_kib;
    if (hwm_kib <= 0) die(label + ": the rebuild did not report its peak memory");
    r.max_rss_kib = hwm_kib;
    if (!verified_[label] && !o_.rss_only) {
      // Once per case: the rebuilt bytes are the source's.
      Run cmp = ::run({"cmp", "-s", source_.string(), output().string()}, root_ / "cmp.out",
                      root_ / "cmp.err");
      if (cmp.status != 0) die(label + ": the rebuilt file differs from the source");
      verified_[label] = true;
    }
    clean_output();
    return r;
  }

  void rebuild_local(const fs::path& program, const std::string& which) {
    const std::string name = "local rebuild" + which;
    Run r = rebuild(program, "local://" + cas_dir_.string(), name);
    times_[name].push_back(r.seconds);
    rss_kib_[name].push_back(static_cast<double>(r.max_rss_kib));
  }

  void rebuild_http(const fs::path& program, const std::string& which) {
    const std::string name = "http rebuild" + which;
    const size_t before = server_->http().requests().size();
    Run r = rebuild(program, server_->endpoint(), name);
    times_[name].push_back(r.seconds);
    rss_kib_[name].push_back(static_cast<double>(r.max_rss_kib));
    if (!which.empty()) return;
    // The vorb ranges the rebuild fetched, for curl to fetch in turn.
    last_fetches_.clear();
    const auto requests = server_->http().requests();
    for (size_t i = before; i < requests.size(); ++i) {
      const auto& req = requests[i];
      if (!req.path.starts_with("/objects/")) continue;
      auto range = req.header("range");
      last_fetches_.push_back({server_->endpoint() + req.target, range ? *range : ""});
    }
    if (last_fetches_.empty()) die("http: the rebuild fetched no vorb range");
  }

  void curl_http() {
    const fs::path config = root_ / "curl-ranges.cfg";
    std::string cfg;
    for (const auto& [url, range] : last_fetches_) {
      cfg += "url = \"" + url + "\"\n";
      if (!range.empty()) cfg += "header = \"Range: " + range + "\"\n";
      cfg += "output = \"/dev/null\"\n";
    }
    {
      std::ofstream out(config, std::ios::trunc);
      out << cfg;
    }
    settle(root_);
    Run r = ::run({"curl", "-sS", "-f", "--parallel", "--parallel-max",
                   std::to_string(o_.curl_parallel), "-K", config.string()},
                  root_ / "curl.out", root_ / "curl.err");
    if (r.status != 0) die("curl failed:\n" + read_text(root_ / "curl.err"));
    times_["http curl"].push_back(r.seconds);
  }

  void cat_local(bool measured = true) {
    clean_output();
    Run r = ::run({"cat", source_.string()}, output(), root_ / "cat.err");
    if (r.status != 0) die("cat failed:\n" + read_text(root_ / "cat.err"));
    if (measured) times_["local cat"].push_back(r.seconds);
    clean_output();
  }

  void report() const {
    const double mib = static_cast<double>(file_.file_bytes) / (1 << 20);
    std::printf("\nfile: %.0f MiB in %llu vorbs, %llu terms, %s chunks\n", mib,
                static_cast<unsigned long long>(file_.vorbs),
                static_cast<unsigned long long>(file_.terms),
                std::string(vek::core::compression_scheme_name(o_.scheme)).c_str());
    std::printf("%-22s %10s %10s %12s   %s\n", "case", "median s", "MiB/s", "peak RSS MiB",
                "rounds (s)");
    for (const auto& [name, t] : times_) {
      std::string rounds;
      for (double s : t) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3f", rounds.empty() ? "" : " ", s);
        rounds += buf;
      }
      char rss[32] = "-";
      if (auto it = rss_kib_.find(name); it != rss_kib_.end()) {
        std::snprintf(rss, sizeof rss, "%.1f",
                      *std::max_element(it->second.begin(), it->second.end()) / 1024);
      }
      std::printf("%-22s %10.3f %10.1f %12s   %s\n", name.c_str(), median(t), mib / median(t), rss,
                  rounds.c_str());
    }
    const std::pair<const char*, const char*> ratios[] = {
        {"local rebuild", "local cat"},
        {"http rebuild", "http curl"},
        {"local rebuild before", "local cat"},
        {"http rebuild before", "http curl"},
    };
    for (const auto& [what, base] : ratios) {
      if (!times_.count(what) || !times_.count(base)) continue;
      const auto& a = times_.at(what);
      const auto& b = times_.at(base);
      std::string per_round;
      for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.2f", per_round.empty() ? "" : " ", a[i] / b[i]);
        per_round += buf;
      }
      std::printf("ratio %s / %s: %.2fx (per round: %s)\n", what, base, median(a) / median(b),
                  per_round.c_str());
    }
  }

  Options o_;
  fs::path self_;
  fs::path root_;
  fs::path cas_dir_;
  fs::path source_;
  bench::BuiltCasFile file_;
  std::unique_ptr<test_support::TestCasServer> server_;
  std::vector<std::pair<std::string, std::string>> last_fetches_;  // URL, Range value
  std::map<std::string, bool> verified_;
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::vector<double>> rss_kib_;
};

// The child: one download through the session API, as the repository makes it.
int rebuild_main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s rebuild ENDPOINT FILE_HASH SIZE OUTPUT CACHE_DIR\n", argv[0]);
    return 2;
  }
  const std::string endpoint = argv[2];
  const std::string hash = argv[3];
  const std::uint64_t size = std::stoull(argv[4]);
  const fs::path output = argv[5];
  const std::string cache = argv[6];

  // Standard output holds the answer only; the engine's log events go to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("rebuild"));
  const auto start = Clock::now();
  vek::data::VekSessionBuilder builder{vek::config::VekConfig::create(), std::nullopt, cache};
  auto session = std::move(builder).build();
  if (!session.ok()) {
    std::fprintf(stderr, "session: %s\n", session.error().to_string().c_str());
    return 1;
  }
  auto group_builder = session->new_file_download_group();
  if (!group_builder.ok()) {
    std::fprintf(stderr, "group: %s\n", group_builder.error().to_string().c_str());
    return 1;
  }
  group_builder->options().endpoint = endpoint;
  auto group = std::move(group_builder).value().build();
  if (!group.ok()) {
    std::fprintf(stderr, "group: %s\n", group.error().to_string().c_str());
    return 1;
  }
  auto file =
      group->download_file_to_path(vek::data::VekFileInfo{size, hash, std::nullopt}, output);
  if (!file.ok()) {
    std::fprintf(stderr, "download: %s\n", file.error().to_string().c_str());
    return 1;
  }
  auto report = group->finish();
  if (!report.ok()) {
    std::fprintf(stderr, "download: %s\n", report.error().to_string().c_str());
    return 1;
  }
  // The peak resident memory of this process alone: the rusage of a child started by
  // posix_spawn may count the parent's memory, which it shared until exec.
  long hwm_kib = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) hwm_kib = std::stol(line.substr(6));
  }
  std::printf("%.3f %ld\n", std::chrono::duration<double>(Clock::now() - start).count(), hwm_kib);
  return 0;
}

Options parse_options(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("VANTOREL_BENCH_BYTES")) {
    auto bytes = parse_size(env);
    if (!bytes || *bytes == 0) die("VANTOREL_BENCH_BYTES is not a size: " + std::string(env));
    o.bytes = *bytes;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    auto size = [&]() {
      const std::string v = value();
      auto n = parse_size(v);
      if (!n || *n == 0) die(a + ": not a size: " + v);
      return *n;
    };
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: vek_reconstruct_bench [--bytes N] [--rounds N] [--vorb-mib N] [--term-chunks N]\n"
          "         [--scheme none|lz4|bg4] [--cases local,http] [--dir PARENT]\n"
          "         [--curl-parallel N] [--rebuilder PATH] [--compare PATH] [--rss-only]\n"
          "         [--keep]\n"
          "       vek_reconstruct_bench rebuild ENDPOINT FILE_HASH SIZE OUTPUT CACHE_DIR\n"
          "(see bench/vek_reconstruct_bench.cc)\n");
      std::exit(0);
    } else if (a == "--bytes") {
      o.bytes = size();
    } else if (a == "--rounds") {
      o.rounds = static_cast<int>(size());
    } else if (a == "--vorb-mib") {
      o.vorb_mib = size();
    } else if (a == "--term-chunks") {
      o.term_chunks = static_cast<std::uint32_t>(size());
    } else if (a == "--scheme") {
      const std::string v = value();
      if (v == "none") {
        o.scheme = vek::core::CompressionScheme::kNone;
      } else if (v == "lz4") {
        o.scheme = vek::core::CompressionScheme::kLZ4;
      } else if (v == "bg4") {
        o.scheme = vek::core::CompressionScheme::kByteGrouping4LZ4;
      } else {
        die("--scheme takes none, lz4 or bg4");
      }
    } else if (a == "--cases") {
      o.cases.clear();
      std::stringstream s(value());
      for (std::string c; std::getline(s, c, ',');) {
        if (c != "local" && c != "http") die("unknown case " + c);
        o.cases.push_back(c);
      }
    } else if (a == "--curl-parallel") {
      o.curl_parallel = static_cast<int>(size());
    } else if (a == "--rebuilder") {
      o.rebuilder = value();
    } else if (a == "--compare") {
      o.compare = value();
    } else if (a == "--dir") {
      o.parent = value();
    } else if (a == "--rss-only") {
      o.rss_only = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      die("unknown option " + a + " (see the header of bench/vek_reconstruct_bench.cc)");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "rebuild") return rebuild_main(argc, argv);
  // The builder's uploads log one line per vorb.
  spdlog::set_level(spdlog::level::warn);
  vek::core::vek_logger()->set_level(spdlog::level::warn);
  try {
    Options o = parse_options(argc, argv);
    fs::path self = o.rebuilder ? *o.rebuilder : fs::canonical("/proc/self/exe");
    Bench bench(std::move(o), std::move(self));
    return bench.main();
  } catch (const BenchFailure& f) {
    std::fprintf(stderr, "vek_reconstruct_bench: %s\n", f.what.c_str());
    return 1;
  }
}
