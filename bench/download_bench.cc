// Download benchmark: `vantorel model-download` against curl on the same
// loopback hub, in one run, the cases alternating round by round.
//
//   1. one large file: vantorel (SHA-256 verified) against `curl -o` followed
//      by `sha256sum`, and against plain `curl -o`; vantorel's peak resident
//      memory;
//   2. a model of many small files: vantorel against one curl process that
//      fetches them all over one kept-alive connection, then one `sha256sum`
//      of them all;
//   3. finishing a half-downloaded large file: vantorel against `curl -C -`
//      followed by `sha256sum` of the whole file;
//   4. `vantorel model-status` of a held model whose large file was only
//      touched (a new modification time, the same bytes: a copy of the cache,
//      a restore), its first status and its second, against the status of the
//      model untouched: the first reads the file once, the second nothing.
//
// The hub (roz_file_server.h) serves files from disk with sendfile, redirects
// large files to a storage route as the real hub does, and counts requests.
// Data and outputs live in a temporary directory that is removed at the end.
// Every figure is the median over the rounds; ratios are vantorel's median
// over the baseline's. The machine may be busy: compare ratios, not times.
//
// Usage: download_bench [--rounds N] [--big-mib N] [--shards N] [--shard-kib N]
//                       [--dir PARENT] [--vantorel PATH] [--cases LIST] [--keep]
//                       [--serve]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "common/sha256.h"
#include "roz_file_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// A failure ends the run; the temporary directory is removed on the way out.
using bench_support::BenchFailure;
using bench_support::die;
using bench_support::median;
using bench_support::read_text;
using bench_support::run;
using bench_support::Run;
using bench_support::settle;

constexpr char kPattern[] = "media:enc=utf-8;model-spec";
constexpr char kConfigJson[] = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";

struct Options {
  int rounds = 5;
  uint64_t big_mib = 1024;
  int shards = 300;
  uint64_t shard_kib = 256;
  fs::path parent = fs::temp_directory_path();
  fs::path vantorel = VANTOREL_PATH;
  bool keep = false;
  bool serve = false;
  // Which of the cases 1 to 4 run; all by default.
  std::set<int> cases = {1, 2, 3, 4};
};

// Writes `size` pseudo-random bytes (not compressible, not sparse) to `path`
// and answers their SHA-256.
std::string write_random_file(const fs::path& path, uint64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot create " + path.string());
  common::Sha256 hash;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t left = size; left > 0;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), n);
    out.write(bytes.data(), static_cast<std::streamsize>(n));
    hash.update(bytes);
    left -= n;
  }
  if (!out.flush()) die("cannot write " + path.string());
  return hash.finish_hex();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path.string());
}

// Copies the first `length` bytes of `from` to a new file `to`.
void copy_prefix(const fs::path& from, const fs::path& to, uint64_t length) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) die("cannot copy " + from.string() + " to " + to.string());
  while (length > 0) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, length, 0);
    if (n <= 0) die("copy of " + from.string() + " failed");
    length -= static_cast<uint64_t>(n);
  }
  ::close(in);
  ::close(out);
}

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}

  int main() {
    check_tools();
    std::string tmpl = (o_.parent / "vantorel-download-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      die("cannot create a directory under " + o_.parent.string());
    root_ = tmpl;
    std::printf("data in %s\n", root_.c_str());
    prepare_data();
    bench::RozFileServer server(models_);
    if (!server.listening()) die("the hub could not listen on 127.0.0.1");
    server_ = &server;
    if (o_.serve) {
      // For profiling by hand: the hub stays up until standard input ends.
      std::printf("VO_ENDPOINT=%s\nmodels vo:bench/big, vo:bench/shards; end input to stop\n",
                  server.base_url().c_str());
      while (std::getchar() != EOF) {
      }
      return 0;
    }

    for (int round = 1; round <= o_.rounds; ++round) {
      std::fprintf(stderr, "round %d/%d\n", round, o_.rounds);
      // The order rotates so that no case always runs on a cache warmed by
      // another.
      std::vector<std::function<void()>> steps;
      if (o_.cases.count(1)) {
        steps.push_back([&] { vantorel_big(); });
        steps.push_back([&] { curl_big(true); });
        steps.push_back([&] { curl_big(false); });
      }
      if (o_.cases.count(2)) {
        steps.push_back([&] { vantorel_shards(); });
        steps.push_back([&] { curl_shards(); });
      }
      if (o_.cases.count(3)) {
        steps.push_back([&] { vantorel_resume(); });
        steps.push_back([&] { curl_resume(); });
      }
      if (o_.cases.count(4)) {
        steps.push_back([&] { status_untouched(); });
        steps.push_back([&] { status_touched(); });
      }
      for (size_t i = 0; i < steps.size(); ++i) steps[(i + round) % steps.size()]();
    }
    report();
    server_ = nullptr;
    return 0;
  }

  ~Bench() {
    if (!root_.empty() && !o_.keep) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

 private:
  void check_tools() {
    for (const char* tool : {"curl", "sha256sum"}) {
      const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) die(std::string(tool) + " is not installed");
    }
    if (!fs::exists(o_.vantorel)) die("no program at " + o_.vantorel.string());
  }

  void prepare_data() {
    const fs::path data = root_ / "data";
    fs::create_directories(data);
    const auto small = [&](const std::string& model, const std::string& name,
                           const std::string& text) {
      const fs::path p = data / (model + "-" + name);
      write_text(p, text);
      return bench::ServedFile{name, p, text.size(), common::sha256_hex(text), false};
    };

    bench::ServedModel big{"bench/big", "0123456789abcdef0123456789abcdef01234567", {}};
    big.files.push_back(small("big", "config.json", kConfigJson));
    big.files.push_back(small("big", "tokenizer.json", "{}"));
    big_path_ = data / "big-model.safetensors";
    // Without the cases that fetch it, the large file is only served, never
    // fetched: a small one does.
    const uint64_t big_mib =
        o_.cases.count(1) || o_.cases.count(3) || o_.cases.count(4) ? o_.big_mib : 2;
    big_size_ = big_mib << 20;
    std::fprintf(stderr, "writing %llu MiB of data\n", static_cast<unsigned long long>(big_mib));
    big_sha_ = write_random_file(big_path_, big_size_, 1);
    big.files.push_back({"model.safetensors", big_path_, big_size_, big_sha_, true});

    bench::ServedModel shards{"bench/shards", "89abcdef0123456789abcdef0123456789abcdef", {}};
    shards.files.push_back(small("shards", "config.json", kConfigJson));
    shards.files.push_back(small("shards", "tokenizer.json", "{}"));
    for (int i = 1; i <= o_.shards; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", i, o_.shards);
      const fs::path p = data / (std::string("shards-") + name);
      const uint64_t size = o_.shard_kib << 10;
      shards.files.push_back({name, p, size, write_random_file(p, size, 100 + i), true});
    }
    models_ = {big, shards};
    shard_model_ = shards;
    big_model_ = big;
  }

  std::vector<std::string> hub_env(const fs::path& cache) const {
    return {"VO_ENDPOINT=" + server_->base_url(), "VANTOREL_CACHE_DIR=" + cache.string()};
  }

  fs::path fresh(const std::string& name) const {
    const fs::path p = root_ / name;
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p;
  }

  void clean(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    settle(root_);
  }

  // Runs one vantorel download of `spec` into `cache` and checks its answer.
  Run vantorel(const std::string& spec, const fs::path& cache, const std::string& label) {
    settle(root_);
    server_->reset_counts();
    Run r = run({o_.vantorel.string(), "model-download", spec, "--expected-pattern", kPattern},
                hub_env(cache), root_ / "vantorel.out", root_ / "vantorel.err");
    const bench::RequestCounts counts = server_->counts();
    const std::string out = read_text(root_ / "vantorel.out");
    const auto answer = nlohmann::json::parse(out, nullptr, false);
    if (r.status != 0 || !answer.is_object() || answer.value("success", false) != true) {
      die(label + ": vantorel failed (exit " + std::to_string(r.status) + "):\n" + out + "\n" +
          read_text(root_ / "vantorel.err"));
    }
    if (answer.contains("path") && answer["path"].is_string()) last_model_dir_ = answer["path"];
    requests_[label] = counts;
    return r;
  }

  Run curl(const std::vector<std::string>& extra, const std::string& label) {
    std::vector<std::string> argv = {"curl", "-sS", "-f", "-L"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_->reset_counts();
    Run r = run(argv, {}, root_ / "curl.out", root_ / "curl.err");
    if (r.status != 0) die(label + ": curl failed:\n" + read_text(root_ / "curl.err"));
    requests_[label] = server_->counts();
    return r;
  }

  Run sha256sum(const std::vector<fs::path>& files, const std::vector<std::string>& expected) {
    std::vector<std::string> argv = {"sha256sum"};
    for (const fs::path& f : files) argv.push_back(f.string());
    Run r = run(argv, {}, root_ / "sha.out", root_ / "sha.err");
    if (r.status != 0) die("sha256sum failed:\n" + read_text(root_ / "sha.err"));
    std::istringstream lines(read_text(root_ / "sha.out"));
    for (const std::string& want : expected) {
      std::string got, name;
      lines >> got >> name;
      if (got != want) die("sha256sum: " + name + " hashes to " + got + ", not " + want);
    }
    return r;
  }

  std::string url(const bench::ServedModel& m, const bench::ServedFile& f) const {
    return server_->base_url() + "/" + m.id + "/resolve/" + m.sha + "/" + f.name;
  }

  void vantorel_big() {
    const fs::path cache = fresh("cache");
    Run r = vantorel("vo:bench/big", cache, "1 vantorel");
    times_["1 vantorel"].push_back(r.seconds);
    rss_kib_.push_back(static_cast<double>(r.max_rss_kib));
    capture_resume_template(cache);
    clean(cache);
  }

  void curl_big(bool with_hash) {
    const fs::path out = fresh("out") / "model.safetensors";
    const bench::ServedFile& f = big_model_.files.back();
    settle(root_);
    Run r = curl({"-o", out.string(), url(big_model_, f)}, "1 curl");
    double t = r.seconds;
    if (with_hash) t += sha256sum({out}, {big_sha_}).seconds;
    times_[with_hash ? "1 curl+sha256sum" : "1 curl"].push_back(t);
    clean(out.parent_path());
  }

  void vantorel_shards() {
    const fs::path cache = fresh("cache");
    Run r = vantorel("vo:bench/shards", cache, "2 vantorel");
    times_["2 vantorel"].push_back(r.seconds);
    clean(cache);
  }

  void curl_shards() {
    const fs::path out = fresh("out");
    const fs::path config = root_ / "curl-shards.cfg";
    std::string cfg;
    std::vector<fs::path> files;
    std::vector<std::string> sums;
    for (const bench::ServedFile& f : shard_model_.files) {
      cfg +=
          "url = \"" + url(shard_model_, f) + "\"\noutput = \"" + (out / f.name).string() + "\"\n";
      files.push_back(out / f.name);
      sums.push_back(f.sha256);
    }
    write_text(config, cfg);
    settle(root_);
    Run r = curl({"-K", config.string()}, "2 curl");
    times_["2 curl+sha256sum"].push_back(r.seconds + sha256sum(files, sums).seconds);
    clean(out);
  }

  // After a complete download: the stage a download interrupted half way
  // leaves (its sidecar without verified files, the small files complete, the
  // large file half written) and its status row (failed, resumable).
  void capture_resume_template(const fs::path& cache) {
    if (resume_row_) return;
    const fs::path model_dir = last_model_dir_;
    auto sidecar = nlohmann::ordered_json::parse(read_text(model_dir / ".quorvex-model-spec.json"),
                                                 nullptr, false);
    if (sidecar.is_discarded()) die("cannot read the sidecar in " + model_dir.string());
    sidecar["verified"] = nlohmann::ordered_json::object();
    sidecar["applied"] = nullptr;
    resume_sidecar_ = sidecar.dump(2);
    stage_name_ = model_dir.filename().string();
    for (const auto& e : fs::directory_iterator(cache / ".quorvex-download-status")) {
      if (e.path().extension() != ".json") continue;
      auto row = nlohmann::ordered_json::parse(read_text(e.path()), nullptr, false);
      if (row.is_discarded()) die("cannot read " + e.path().string());
      row["state"] = "Failed";
      row["error_message"] = "Network error: connection reset";
      row["retryable_error"] = true;
      row["resume_available"] = true;
      row["local_path"] = nullptr;
      row["size_bytes"] = nullptr;
      resume_row_name_ = e.path().filename().string();
      resume_row_ = row.dump(2);
    }
    if (!resume_row_) die("no status row after the download");
  }

  void vantorel_resume() {
    if (!resume_row_) vantorel_big();  // the template comes from a complete download
    const fs::path cache = fresh("cache");
    const fs::path stage = cache / ".quorvex-staging" / stage_name_;
    fs::create_directories(stage);
    fs::create_directories(cache / ".quorvex-download-status");
    write_text(stage / ".quorvex-model-spec.json", resume_sidecar_);
    write_text(cache / ".quorvex-download-status" / resume_row_name_, *resume_row_);
    for (const bench::ServedFile& f : big_model_.files) {
      if (!f.large) fs::copy_file(f.path, stage / f.name);
    }
    copy_prefix(big_path_, stage / "model.safetensors", big_size_ / 2);
    Run r = vantorel("vo:bench/big", cache, "3 vantorel");
    times_["3 vantorel"].push_back(r.seconds);
    clean(cache);
  }

  void curl_resume() {
    const fs::path out = fresh("out") / "model.safetensors";
    copy_prefix(big_path_, out, big_size_ / 2);
    settle(root_);
    Run r =
        curl({"-C", "-", "-o", out.string(), url(big_model_, big_model_.files.back())}, "3 curl");
    times_["3 curl+sha256sum"].push_back(r.seconds + sha256sum({out}, {big_sha_}).seconds);
    clean(out.parent_path());
  }

  // The cache that holds the large model for the status cases, downloaded
  // once, untimed.
  const fs::path& held_cache() {
    if (held_cache_.empty()) {
      held_cache_ = fresh("held");
      vantorel("vo:bench/big", held_cache_, "4 download");
      held_file_ = fs::path(last_model_dir_) / "model.safetensors";
    }
    return held_cache_;
  }

  // One `vantorel model-status` of the large model in `cache`, which must say
  // Ready.
  Run vantorel_status(const fs::path& cache, const std::string& label) {
    settle(root_);
    server_->reset_counts();
    Run r = run({o_.vantorel.string(), "model-status", "vo:bench/big"}, hub_env(cache),
                root_ / "vantorel.out", root_ / "vantorel.err");
    requests_[label] = server_->counts();
    const std::string out = read_text(root_ / "vantorel.out");
    const auto answer = nlohmann::json::parse(out, nullptr, false);
    if (r.status != 0 || !answer.is_object() || answer.value("state", "") != "Ready") {
      die(label + ": vantorel failed (exit " + std::to_string(r.status) + "):\n" + out + "\n" +
          read_text(root_ / "vantorel.err"));
    }
    return r;
  }

  // Puts the large file's modification time back to the one its record
  // holds: the model as its download left it, whatever a touch did since.
  void untouch() {
    const fs::path record = held_file_.parent_path() / ".quorvex-model-spec.json";
    const auto sidecar = nlohmann::json::parse(read_text(record), nullptr, false);
    const nlohmann::json entry =
        sidecar.is_object() ? sidecar["verified"]["model.safetensors"] : nlohmann::json();
    if (!entry.is_object() || !entry["mtime_unix"].is_number_unsigned()) {
      die("no verified entry for the large file in " + record.string());
    }
    const int64_t seconds = entry["mtime_unix"].get<int64_t>();
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, held_file_.c_str(), times, 0) != 0) {
      die("cannot set the time of " + held_file_.string());
    }
  }

  void status_untouched() {
    const fs::path& cache = held_cache();
    untouch();
    times_["4 status"].push_back(vantorel_status(cache, "4 status").seconds);
  }

  void status_touched() {
    const fs::path& cache = held_cache();
    // A time no earlier status has seen: the first status after it must read
    // the file.
    const int64_t seconds = 1'600'000'000 + ++touches_;
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, held_file_.c_str(), times, 0) != 0) {
      die("cannot touch " + held_file_.string());
    }
    times_["4 status, touched: 1st"].push_back(
        vantorel_status(cache, "4 status, touched: 1st").seconds);
    times_["4 status, touched: 2nd"].push_back(
        vantorel_status(cache, "4 status, touched: 2nd").seconds);
  }

  void report() const {
    const auto m = [&](const std::string& key) { return median(times_.at(key)); };
    const auto ran = [&](int c) { return o_.cases.count(c) > 0; };
    std::printf("\n%d rounds; %llu MiB file; %d files of %llu KiB\n", o_.rounds,
                static_cast<unsigned long long>(big_size_ >> 20), o_.shards,
                static_cast<unsigned long long>(o_.shard_kib));
    std::printf("%-22s %10s\n", "case (median)", "seconds");
    for (const auto& [key, values] : times_)
      std::printf("%-22s %10.3f\n", key.c_str(), median(values));
    std::printf("\n%-48s %8s %6s\n", "ratio", "value", "goal");
    const auto ratio = [&](const char* what, double value, double goal) {
      std::printf("%-48s %8.2f %6.2f %s\n", what, value, goal, value <= goal ? "" : "  (over)");
    };
    if (ran(1)) {
      ratio("1 vantorel / curl -o", m("1 vantorel") / m("1 curl"), 1.5);
      ratio("1 vantorel / (curl -o + sha256sum)", m("1 vantorel") / m("1 curl+sha256sum"), 1.10);
    }
    if (ran(2)) {
      ratio("2 vantorel / (curl, one connection + sha256sum)",
            m("2 vantorel") / m("2 curl+sha256sum"), 1.5);
    }
    if (ran(3)) {
      ratio("3 vantorel / (curl -C - + sha256sum)", m("3 vantorel") / m("3 curl+sha256sum"), 1.3);
    }
    if (ran(4)) {
      ratio("4 status touched, 2nd / status untouched", m("4 status, touched: 2nd") / m("4 status"),
            1.2);
      std::printf("%-48s %8.2f %6s\n", "4 status touched, 1st / status untouched",
                  m("4 status, touched: 1st") / m("4 status"), "-");
    }
    if (!rss_kib_.empty()) {
      const double rss_mib = median(rss_kib_) / 1024;
      std::printf("%-48s %8.1f %6d %s\n", "1 vantorel peak resident memory (MiB)", rss_mib, 100,
                  rss_mib <= 100 ? "" : "  (over)");
    }
    std::printf("\nrequests of the last run (model info, resolve, storage; connections)\n");
    for (const auto& [key, c] : requests_) {
      std::printf(
          "%-22s %6llu = %llu + %llu + %llu; %llu\n", key.c_str(),
          static_cast<unsigned long long>(c.total()), static_cast<unsigned long long>(c.info),
          static_cast<unsigned long long>(c.resolve), static_cast<unsigned long long>(c.cdn),
          static_cast<unsigned long long>(c.connections));
    }
  }

  Options o_;
  fs::path root_;
  bench::RozFileServer* server_ = nullptr;
  std::vector<bench::ServedModel> models_;
  bench::ServedModel big_model_;
  bench::ServedModel shard_model_;
  fs::path big_path_;
  uint64_t big_size_ = 0;
  std::string big_sha_;
  std::string last_model_dir_;
  std::string resume_sidecar_;
  std::string stage_name_;
  std::string resume_row_name_;
  std::optional<std::string> resume_row_;
  fs::path held_cache_;
  fs::path held_file_;
  int64_t touches_ = 0;
  std::map<std::string, std::vector<double>> times_;
  std::vector<double> rss_kib_;
  std::map<std::string, bench::RequestCounts> requests_;
};

constexpr char kUsage[] =
    "usage: download_bench [--rounds N] [--big-mib N] [--shards N] [--shard-kib N] "
    "[--dir PARENT] [--vantorel PATH] [--cases LIST] [--keep] [--serve]\n"
    "  --cases      the cases to run, such as 2 or 1,3; default all four\n"
    "  --rounds     rounds of every case (median taken), default 5\n"
    "  --big-mib    size of the large file, default 1024\n"
    "  --shards     files of the many-files model, default 300, of --shard-kib KiB (256)\n"
    "  --dir        where the temporary data directory goes, default the system's\n"
    "  --keep       leave the data directory in place\n"
    "  --serve      only serve the data (for profiling) until standard input ends\n";

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--rounds") {
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--big-mib") {
      o.big_mib = std::max<uint64_t>(2, std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--shards") {
      o.shards = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--shard-kib") {
      o.shard_kib = std::max<uint64_t>(1, std::strtoull(value().c_str(), nullptr, 10));
    } else if (a == "--dir") {
      o.parent = value();
    } else if (a == "--vantorel") {
      o.vantorel = value();
    } else if (a == "--cases") {
      o.cases.clear();
      std::istringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        const int c = std::atoi(item.c_str());
        if (c < 1 || c > 4) die("--cases takes numbers from 1 to 4, not " + item);
        o.cases.insert(c);
      }
      if (o.cases.empty()) die("--cases needs at least one case");
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--serve") {
      o.serve = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      die("unknown argument " + a + "\n" + kUsage);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    Bench bench(parse(argc, argv));
    return bench.main();
  } catch (const BenchFailure& f) {
    std::fprintf(stderr, "download_bench: %s\n", f.what.c_str());
    return 1;
  }
}
