// Listing benchmark: what `vantorel list-models` costs over a large cache, beside a `cat` of
// the files its rows come from, in one run.
//
//   1. held models: caches of N held models each (100 and 1,000 by default; 3 small files per
//      model, with its record and its status row, and the two download lock files each model
//      leaves in the staging folder), listed from the command line and, for the largest N, in
//      a host (one list-models request to a long-lived program). The figure is the ratio of the
//      largest N's time to the smallest's, which grows with N for a listing whose cost grows
//      with the models it lists (10 at 100 and 1,000) and with its square for one that does
//      more per row as the cache grows; the goal is at most 12.
//   2. stopped downloads: a cache of one held model and 300 downloads that failed part-way and
//      can be resumed (a stage with its record and two of its three files, a Failed row),
//      listed with the hub up (a loopback hub that knows every model) and with the hub away
//      (its port refusing connections). Each of those rows asks the hub; a listing that asks
//      a few at a time, and stops asking once the hub is found away, takes a few seconds.
//
// The caches are copies of one model that the program downloads from the loopback hub at the
// start, renamed; their files are written directly, not downloaded. Every time is the median
// over the rounds, printed beside the time of `cat` of the records and rows the listing reads
// (the baseline, from the same run): the machine may be busy, compare ratios.
//
// Usage: listing_bench [--rounds N] [--held LIST] [--stopped N] [--dir PARENT]
//                      [--vantorel PATH] [--keep]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_host.h"
#include "bench_process.h"
#include "common/sha256.h"
#include "loopback_listener.h"
#include "roz_file_server.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/limits.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_support::BenchFailure;
using bench_support::die;
using bench_support::median;
using bench_support::read_text;
using bench_support::run;
using bench_support::Run;

constexpr char kPattern[] = "media:enc=utf-8;model-spec";
constexpr char kConfigJson[] = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
constexpr char kListCap[] =
    R"(cap:in="media:enc=utf-8;model-repo;record";list-models;out="media:enc=utf-8;model-list;record")";
constexpr char kRepoUrn[] = "media:enc=utf-8;model-repo;record";
constexpr char kTemplateModel[] = "bench/Template";
constexpr double kMaxHeldRatio = 12;
constexpr double kMaxStoppedSeconds = 5;

const trevik::Limits kOffer{
    .max_frame = 16'777'216, .max_chunk = 262'144, .max_reorder_buffer = 64, .initial_credit = 32};

struct Options {
  int rounds = 3;
  std::vector<int> held = {100, 1000};
  int stopped = 300;
  fs::path parent = fs::temp_directory_path();
  fs::path vantorel = VANTOREL_PATH;
  bool keep = false;
};

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path.string());
}

nlohmann::ordered_json read_json(const fs::path& path) {
  auto doc = nlohmann::ordered_json::parse(read_text(path), nullptr, false);
  if (doc.is_discarded()) die("cannot read " + path.string());
  return doc;
}

// A port on 127.0.0.1 that refuses connections: one the system handed out and
// that nothing listens on any more.
uint16_t refusing_port() {
  uint16_t port = 0;
  const int fd = bench::listen_on_loopback(0, 1, 0, &port);
  if (fd < 0) die("cannot find a free port on 127.0.0.1");
  ::close(fd);
  return port;
}

// The model the program downloads first: a safetensors model of three small
// files, whose folder, record and row the caches are copied from.
struct Template {
  fs::path folder;                 // its published folder
  nlohmann::ordered_json sidecar;  // its record
  nlohmann::ordered_json row;      // its status row
  std::vector<fs::path> files;     // its files, but the record
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {}

  int main() {
    if (!fs::exists(o_.vantorel)) die("no program at " + o_.vantorel.string());
    std::string tmpl = (o_.parent / "vantorel-listing-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      die("cannot create a directory under " + o_.parent.string());
    root_ = tmpl;
    std::printf("data in %s\n", root_.c_str());

    std::vector<bench::ServedModel> models = {served(kTemplateModel)};
    for (int i = 0; i < o_.stopped; ++i) models.push_back(served(stopped_name(i)));
    bench::RozFileServer server(models);
    if (!server.listening()) die("the hub could not listen on 127.0.0.1");
    hub_ = server.base_url();
    away_ = "http://127.0.0.1:" + std::to_string(refusing_port());
    download_template();

    std::vector<int> held = o_.held;
    std::sort(held.begin(), held.end());
    for (int n : held) build_held_cache(n);
    if (o_.stopped > 0) build_stopped_cache();

    for (int round = 1; round <= o_.rounds; ++round) {
      std::fprintf(stderr, "round %d/%d\n", round, o_.rounds);
      for (int n : held) {
        const fs::path cache = held_cache(n);
        time_case("held " + std::to_string(n), cache, hub_, n);
        time_cat("held " + std::to_string(n), cache);
      }
      if (!held.empty()) time_host("held " + std::to_string(held.back()), held_cache(held.back()));
      if (o_.stopped > 0) {
        server.reset_counts();
        time_case("stopped, hub up", stopped_cache(), hub_, o_.stopped + 1);
        hub_requests_ = server.counts().total();
        time_case("stopped, hub away", stopped_cache(), away_, o_.stopped + 1);
        time_cat("stopped", stopped_cache());
      }
    }
    report(held);
    return 0;
  }

  ~Bench() {
    if (!root_.empty() && !o_.keep) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

 private:
  static std::string stopped_name(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "bench/Stopped-%04d", i);
    return name;
  }
  static std::string held_name(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "bench/Held-%05d", i);
    return name;
  }
  // The folder of a model of the cache: its spec with "/" and ":" as "_".
  static std::string folder_of(const std::string& model) {
    std::string name = "vo_" + model;
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
  }

  fs::path held_cache(int n) const { return root_ / ("held-" + std::to_string(n)); }
  fs::path stopped_cache() const { return root_ / "stopped"; }

  // A model served by the hub: the template's three files, under its name.
  bench::ServedModel served(const std::string& id) {
    const fs::path data = root_ / "data";
    if (files_.empty()) {
      fs::create_directories(data);
      for (const auto& [name, text] :
           std::vector<std::pair<std::string, std::string>>{{"config.json", kConfigJson},
                                                            {"model.safetensors", "weights"},
                                                            {"tokenizer.json", "{}"}}) {
        write_text(data / name, text);
        files_.push_back({name, data / name, text.size(), common::sha256_hex(text), false});
      }
    }
    return bench::ServedModel{id, "0123456789abcdef0123456789abcdef01234567", files_};
  }

  void download_template() {
    const fs::path cache = root_ / "template";
    fs::create_directories(cache);
    Run r = run({o_.vantorel.string(), "model-download", std::string("vo:") + kTemplateModel,
                 "--expected-pattern", kPattern},
                {"VO_ENDPOINT=" + hub_, "VANTOREL_CACHE_DIR=" + cache.string()},
                root_ / "download.out", root_ / "download.err");
    if (r.status != 0) die("the template's download failed:\n" + read_text(root_ / "download.err"));
    template_.folder = cache / folder_of(kTemplateModel);
    template_.sidecar = read_json(template_.folder / ".quorvex-model-spec.json");
    for (const auto& e : fs::directory_iterator(template_.folder)) {
      if (e.path().filename() != ".quorvex-model-spec.json") template_.files.push_back(e.path());
    }
    for (const auto& e : fs::directory_iterator(cache / ".quorvex-download-status")) {
      if (e.path().extension() == ".json") template_.row = read_json(e.path());
    }
    if (template_.row.is_null()) die("no status row after the template's download");
  }

  // The status row file name of a model: the SHA-256 of its identity key.
  std::string row_hash(const std::string& model) const {
    std::string key = "vo:" + model;
    key.push_back('\0');
    key += template_.sidecar["refined"]["narrowed_urn"].get<std::string>();
    return common::sha256_hex(key);
  }

  // Writes `model` into `cache` as the template is: held (its folder with
  // every file, its record and a Ready row), or stopped part-way (its stage
  // with its record and all files but the weights, and a Failed row that can
  // be resumed). Either way with the two lock files its download left.
  void add_model(const fs::path& cache, const std::string& model, bool held) {
    const std::string spec = "vo:" + model;
    const fs::path staging = cache / ".quorvex-staging";
    const fs::path folder = (held ? cache : staging) / folder_of(model);
    fs::create_directories(folder);
    fs::create_directories(staging);
    fs::create_directories(cache / ".quorvex-download-status");
    nlohmann::ordered_json sidecar = template_.sidecar;
    sidecar["refined"]["canonical_spec"] = spec;
    if (!held) {
      sidecar["verified"] = nlohmann::ordered_json::object();
      sidecar["applied"] = nullptr;
    }
    write_text(folder / ".quorvex-model-spec.json", sidecar.dump(2));
    for (const fs::path& f : template_.files) {
      if (!held && f.filename() == "model.safetensors") continue;
      // Links keep the modification times the record names.
      fs::create_hard_link(f, folder / f.filename());
    }
    nlohmann::ordered_json row = template_.row;
    row["model_spec"] = spec;
    row["refined"]["canonical_spec"] = spec;
    if (held) {
      row["local_path"] = folder.string();
    } else {
      row["state"] = "Failed";
      row["error_message"] = "Network error: connection reset";
      row["retryable_error"] = true;
      row["resume_available"] = true;
      row["local_available"] = false;
      row["local_path"] = nullptr;
      row["size_bytes"] = nullptr;
    }
    const std::string hash = row_hash(model);
    write_text(cache / ".quorvex-download-status" / (hash + ".json"), row.dump(2));
    write_text(staging / (hash + ".lock"), "");
    write_text(staging / (folder_of(model) + ".lock"), "");
  }

  void build_held_cache(int n) {
    std::fprintf(stderr, "writing a cache of %d held models\n", n);
    for (int i = 0; i < n; ++i) add_model(held_cache(n), held_name(i), true);
  }

  void build_stopped_cache() {
    std::fprintf(stderr, "writing a cache of %d stopped downloads\n", o_.stopped);
    add_model(stopped_cache(), held_name(0), true);
    for (int i = 0; i < o_.stopped; ++i) add_model(stopped_cache(), stopped_name(i), false);
  }

  // One command-line listing of `cache`, which must list `rows` rows.
  void time_case(const std::string& label, const fs::path& cache, const std::string& endpoint,
                 int rows) {
    bench_support::settle(root_);
    Run r = run({o_.vantorel.string(), "list-models", "vezivirorur"},
                {"VO_ENDPOINT=" + endpoint, "VANTOREL_CACHE_DIR=" + cache.string()},
                root_ / "list.out", root_ / "list.err");
    const auto answer = nlohmann::json::parse(read_text(root_ / "list.out"), nullptr, false);
    if (r.status != 0 || !answer.is_object() || !answer["models"].is_array()) {
      die(label + ": the listing failed (exit " + std::to_string(r.status) + "):\n" +
          read_text(root_ / "list.err"));
    }
    if (answer["models"].size() != static_cast<size_t>(rows)) {
      die(label + ": the listing gave " + std::to_string(answer["models"].size()) + " rows, not " +
          std::to_string(rows));
    }
    times_[label].push_back(r.seconds);
  }

  // The baseline: one `cat` of every record and status row of `cache`.
  void time_cat(const std::string& label, const fs::path& cache) {
    std::vector<std::string> argv = {"cat"};
    for (const auto& e : fs::recursive_directory_iterator(cache)) {
      const std::string name = e.path().filename().string();
      if (name == ".quorvex-model-spec.json" ||
          (e.path().parent_path().filename() == ".quorvex-download-status" &&
           e.path().extension() == ".json")) {
        argv.push_back(e.path().string());
      }
    }
    bench_support::settle(root_);
    Run r = run(argv, {}, root_ / "cat.out", root_ / "cat.err");
    if (r.status != 0) die("cat failed:\n" + read_text(root_ / "cat.err"));
    times_["cat " + label].push_back(r.seconds);
  }

  // One list-models request to a host over `cache`, from its sending to its
  // END; the host's start is not counted.
  void time_host(const std::string& label, const fs::path& cache) {
    bench_host::FramedHost host(o_.vantorel.string(), kOffer,
                                {"VO_ENDPOINT=" + hub_, "VANTOREL_CACHE_DIR=" + cache.string()});
    const trevik::MessageId id = trevik::MessageId::new_uuid();
    const auto started = Clock::now();
    host.send_all(
        bench_host::request_frames(id, kListCap, kRepoUrn, trevik::CborValue::text("vezivirorur")));
    host.drain(id);
    times_["host " + label].push_back(
        std::chrono::duration<double>(Clock::now() - started).count());
  }

  void report(const std::vector<int>& held) const {
    const auto m = [&](const std::string& key) { return median(times_.at(key)); };
    std::printf("\n%d rounds\n%-28s %10s %10s %10s\n", o_.rounds, "case (median)", "seconds", "cat",
                "ratio");
    for (int n : held) {
      const std::string label = "held " + std::to_string(n);
      std::printf("%-28s %10.3f %10.3f %10.1f\n", label.c_str(), m(label), m("cat " + label),
                  m(label) / m("cat " + label));
    }
    if (!held.empty()) {
      const std::string label = "held " + std::to_string(held.back());
      std::printf("%-28s %10.3f %10.3f %10.1f\n", ("host " + label).c_str(), m("host " + label),
                  m("cat " + label), m("host " + label) / m("cat " + label));
    }
    if (o_.stopped > 0) {
      for (const char* label : {"stopped, hub up", "stopped, hub away"}) {
        std::printf("%-28s %10.3f %10.3f %10.1f\n", label, m(label), m("cat stopped"),
                    m(label) / m("cat stopped"));
      }
      std::printf("hub requests of the last listing with the hub up: %llu\n",
                  static_cast<unsigned long long>(hub_requests_));
    }
    std::printf("\n%-44s %8s %6s\n", "figure", "value", "goal");
    const auto goal = [](const std::string& what, double value, double most) {
      std::printf("%-44s %8.2f %6.2f %s\n", what.c_str(), value, most,
                  value <= most ? "" : "  (over)");
    };
    if (held.size() >= 2) {
      const std::string small = "held " + std::to_string(held.front());
      const std::string large = "held " + std::to_string(held.back());
      goal(large + " / " + small + " (seconds)", m(large) / m(small), kMaxHeldRatio);
    }
    if (o_.stopped > 0) {
      goal("stopped, hub up (seconds)", m("stopped, hub up"), kMaxStoppedSeconds);
      goal("stopped, hub away (seconds)", m("stopped, hub away"), kMaxStoppedSeconds);
    }
  }

  Options o_;
  fs::path root_;
  std::string hub_;
  std::string away_;
  std::vector<bench::ServedFile> files_;
  Template template_;
  uint64_t hub_requests_ = 0;
  std::map<std::string, std::vector<double>> times_;
};

constexpr char kUsage[] =
    "usage: listing_bench [--rounds N] [--held LIST] [--stopped N] [--dir PARENT] "
    "[--vantorel PATH] [--keep]\n"
    "  --rounds     rounds of every case (median taken), default 3\n"
    "  --held       the sizes of the held-model caches, default 100,1000\n"
    "  --stopped    stopped downloads in the stopped-download cache, default 300 (0: no such "
    "case)\n"
    "  --dir        where the temporary data directory goes, default the system's\n"
    "  --vantorel   the program to measure, default the one built beside this benchmark\n"
    "  --keep       leave the data directory in place\n";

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
    } else if (a == "--held") {
      o.held.clear();
      std::istringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        const int n = std::atoi(item.c_str());
        if (n < 1) die("--held takes positive numbers, not " + item);
        o.held.push_back(n);
      }
    } else if (a == "--stopped") {
      o.stopped = std::max(0, std::atoi(value().c_str()));
    } else if (a == "--dir") {
      o.parent = value();
    } else if (a == "--vantorel") {
      o.vantorel = value();
    } else if (a == "--keep") {
      o.keep = true;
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
    std::fprintf(stderr, "listing_bench: %s\n", f.what.c_str());
    return 1;
  }
}
