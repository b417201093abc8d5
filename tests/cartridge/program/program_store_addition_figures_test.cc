// The figures of a download into a folder that holds another file selection
// of its variant, through the command line and a host against the fake hub.
// Its stage begins with links of the folder's files; its rows, its progress
// and the listing count the bytes of the files its own selection names, held
// or fetched, and nothing its selection leaves out: its own total from its
// first row, never more than that total, never a step back, and a resumed
// download goes on from the stopped row's figure whatever order its files
// come in. While such a download waits stopped, the folder is listed as held,
// with the hub up or away, and the listing says the download can be resumed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/model/progress.h"
#include "program_store_resume_fixture.h"
#include "support/child_run.h"
#include "support/latch.h"
#include "support/sizes.h"
#include "support/test_host.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::kMiB;

// One report on a download's progress stream: a `[progress]` line of the
// command line, or a host's progress frame with its fraction.
struct ProgressReport {
  std::string text;
  std::optional<double> fraction;
};

// The bytes a figure such as "12.5 MB" stands for (format_bytes's units).
std::optional<double> bytes_of_figure(const std::string& figure) {
  double value = 0;
  char unit[8] = {};
  if (std::sscanf(figure.c_str(), "%lf %7s", &value, unit) != 2) return std::nullopt;
  const std::string u = unit;
  double scale = 1;
  for (const char* step : {"B", "KB", "MB", "GB", "TB"}) {
    if (u == step) return value * scale;
    scale *= 1024;
  }
  return std::nullopt;
}

// The "overall" figure of a "Downloading: FILE (…, overall 12.0 MB, speed …)"
// report, in bytes; none for every other report (the spec's own
// "Downloading: SPEC", "Cached: …", "Completed: …", waits).
std::optional<double> overall_bytes(const std::string& text) {
  if (text.rfind("Downloading: ", 0) != 0) return std::nullopt;
  const size_t at = text.find(", overall ");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + std::string(", overall ").size();
  const size_t end = text.find(", speed ", from);
  if (end == std::string::npos) return std::nullopt;
  return bytes_of_figure(text.substr(from, end - from));
}

// A byte figure of a row; 0 when it has none.
uint64_t row_figure(const nlohmann::json& row, const char* key) {
  return row[key].is_number_unsigned() ? row[key].get<uint64_t>() : 0;
}

// What a failure shows of a row: its state and figures, the file it was in
// and who wrote it.
std::string brief(const nlohmann::json& row) {
  if (!row.is_object()) return row.dump();
  std::string text = "{" + row.value("model_spec", nlohmann::json()).dump() + " " +
                     row.value("state", nlohmann::json()).dump() + ", " +
                     row.value("downloaded_bytes", nlohmann::json()).dump() + " of " +
                     row.value("total_bytes", nlohmann::json()).dump() + " bytes";
  for (const char* key :
       {"progress", "local_available", "local_path", "resume_available", "error_message",
        "current_file", "current_file_downloaded_bytes", "process_id"}) {
    if (row.contains(key)) text += std::string(", ") + key + " " + row[key].dump();
  }
  return text + "}";
}

// Whether the process `pid`, a child of this one, has ended (reaped or not).
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;  // reaped already
  }
  return info.si_pid == pid;
}

class ProgramStoreAdditionFiguresTest : public ProgramStoreRoadTest {
 protected:
  // A download in flight through one road: what it has said so far, and its
  // rows as the status files held them while it ran.
  struct Download {
    Road road = Road::kCommandLine;
    std::optional<test_support::RunningChild> child;
    std::unique_ptr<test_support::TestHost> own_host;  // a host of its own, to be stopped
    test_support::TestHost* host = nullptr;
    std::optional<trevik::MessageId> id;
    test_support::Response response;
    test_support::ChildRun run;  // the command line's, once it has ended
    bool ended = false;
    // Every distinct reading of its own rows (state Downloading, its process
    // id), in the order they were read.
    std::vector<nlohmann::json> rows;

    pid_t pid() const { return child ? child->pid() : host ? host->pid() : -1; }
  };

  void SetUp() override {
    ProgramStoreResumeTest::SetUp();
    publish_sharded(shard_one_, shard_two_);
    away_.stop();
  }

  void TearDown() override {
    first_fp8_request_->open();
    ProgramStoreResumeTest::TearDown();
  }

  fs::path folder() const { return cache_.path() / "vo_org_Sharded-7B"; }
  fs::path stage() const { return cache_.path() / ".quorvex-staging" / "vo_org_Sharded-7B"; }
  fs::path sub_folder() const { return cache_.path() / "vo_org_Sub-7B"; }
  fs::path sub_stage() const { return cache_.path() / ".quorvex-staging" / "vo_org_Sub-7B"; }

  static uint64_t size_of(const fs::path& file) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
  }

  // The bytes of a model folder's files, its record (the cache's own
  // ".quorvex-" files) aside.
  static uint64_t model_bytes(const fs::path& dir) {
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(".quorvex-")) continue;
      bytes += e.file_size();
    }
    return bytes;
  }

  // An exclusive flock(2) on a file, as a download takes its model's stage
  // lock; released when it goes.
  class HeldLock {
   public:
    explicit HeldLock(const fs::path& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
      EXPECT_GE(fd_, 0) << path << ": " << strerror(errno);
      held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
      EXPECT_TRUE(held_) << path << ": " << strerror(errno);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }
    bool held() const { return held_; }
    void release() {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_;
    bool held_ = false;
  };

  // ---- Driving the program.

  // The listing of a program whose hub cannot be reached (nothing listens at
  // its address): a command line, or a host of its own.
  nlohmann::json list_with_hub_away(Road road) {
    const std::string endpoint = "VO_ENDPOINT=" + away_.base_url();
    const std::string cache = "VANTOREL_CACHE_DIR=" + cache_.path().string();
    if (road == Road::kCommandLine) {
      return success_answer(run_command_at(away_.base_url(), {"list-models"}, "vezivirorur"),
                            "list-models with the hub away");
    }
    auto offline = program_from(test_support::ChildSpec{VANTOREL_PATH, {}, {endpoint, cache}});
    if (!offline) return nlohmann::json::object();
    nlohmann::json listed = answer(ask(*offline, kStoreListCap, {}));
    finish_program(*offline);
    return listed;
  }

  // Starts a download of `spec` through `road`: a command line, or a request
  // to a host, the test's own or (`own_process`, for a download the test
  // stops with a signal) one started for it.
  Download start_download(Road road, const std::string& spec, bool own_process = false) {
    Download d;
    d.road = road;
    if (road == Road::kCommandLine) {
      d.child.emplace(test_support::RunningChild::start(test_support::ChildSpec{
          VANTOREL_PATH,
          {"model-download", spec, "--expected-pattern", kStoreAnyModel},
          {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}}));
      EXPECT_GT(d.child->pid(), 0) << d.child->so_far().failure;
      return d;
    }
    if (own_process) {
      d.own_host = program();
      d.host = d.own_host.get();
    } else {
      if (!host_) host_ = program();
      d.host = host_.get();
    }
    if (!d.host) {
      d.ended = true;
      return d;
    }
    auto id = d.host->request(kStoreDownloadCap, download_args(spec));
    EXPECT_TRUE(id.ok()) << id.error();
    if (id.ok()) {
      d.id = *id;
    } else {
      d.ended = true;
    }
    return d;
  }

  // Reads the download's rows from the status files once.
  void sample_rows(Download& d) const {
    const pid_t pid = d.pid();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_.path() / ".quorvex-download-status", ec)) {
      if (e.path().extension() != ".json") continue;
      nlohmann::json row = nlohmann::json::parse(fake_hub::read_file(e.path()), nullptr, false);
      if (!row.is_object() || row["state"] != "Downloading" || row["process_id"] != pid) continue;
      if (d.rows.empty() || d.rows.back() != row) d.rows.push_back(std::move(row));
    }
  }

  // Moves the download on for a few milliseconds (its pipes read and
  // written), then reads its rows.
  void step(Download& d) const {
    if (!d.ended) {
      if (d.child) {
        d.child->run_until([](const test_support::ChildRun&) { return false; },
                           std::chrono::milliseconds(5));
        if (has_exited(d.child->pid())) {
          d.run = d.child->finish(std::chrono::seconds(90));
          d.ended = true;
        }
      } else if (d.id) {
        d.response = d.host->collect(*d.id, std::chrono::milliseconds(5));
        d.ended = d.response.complete();
      }
    }
    sample_rows(d);
  }

  // Moves the download on, reading its rows, until `done` holds, the
  // download has ended, or `limit` has passed; whether `done` holds.
  bool run_until(Download& d, const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(90)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (d.ended || std::chrono::steady_clock::now() >= deadline) return done();
      step(d);
    }
    return true;
  }

  // Runs the download to its end; its answer.
  nlohmann::json finish_download(Download& d) const {
    const bool ended = run_until(
        d, [&] { return d.ended; }, std::chrono::seconds(180));
    EXPECT_TRUE(ended) << "the download did not end";
    if (d.road == Road::kCommandLine) {
      EXPECT_FALSE(d.run.timed_out) << d.run.err;
      return success_answer(d.run, "the download");
    }
    return answer(d.response);
  }

  // Stops the download with SIGINT (Ctrl-C) and waits for its process to
  // end; the hub then lets every held transfer go.
  void interrupt(Download& d) {
    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    if (d.child) {
      d.run = d.child->finish(std::chrono::seconds(90));
      EXPECT_FALSE(d.run.timed_out) << "the download did not stop:\n" << d.run.err;
    } else {
      ASSERT_TRUE(d.own_host->wait_exit()) << "the download did not stop:\n"
                                           << d.own_host->stderr_text();
    }
    d.ended = true;
    stall_downloads_->store(false);
    hub_.release_stalls();
  }

  // What the download said on its progress stream so far.
  static std::vector<ProgressReport> progress_of(const Download& d) {
    std::vector<ProgressReport> reports;
    if (d.child) {
      const std::string& err = d.ended ? d.run.err : d.child->so_far().err;
      size_t at = 0;
      while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.rfind("[progress] ", 0) == 0) {
          reports.push_back({line.substr(std::string("[progress] ").size()), std::nullopt});
        }
        at = end + 1;
      }
      return reports;
    }
    for (const trevik::Frame& f : d.response.logs) {
      const auto* level = f.meta_value("level");
      const auto* message = f.meta_value("message");
      if (!level || !message || !level->as_text() || *level->as_text() != "progress" ||
          !message->as_text()) {
        continue;
      }
      const auto* fraction = f.meta_value("progress");
      reports.push_back(
          {*message->as_text(), fraction ? fraction->as_float() : std::optional<double>()});
    }
    return reports;
  }

  // Whether the download's row has counted bytes of `file` it fetched.
  static bool counting_in(const Download& d, const std::string& file) {
    for (const nlohmann::json& row : d.rows) {
      if (row["current_file"] == file && row_figure(row, "current_file_downloaded_bytes") > 0) {
        return true;
      }
    }
    return false;
  }

  // ---- What the figures must say.

  // Every figure of the download lies between `low` and `high` bytes: the
  // "overall" figure of each of its "Downloading: FILE" reports (as the
  // report shows it, to its one decimal), the fraction of such a report from
  // a host, and the downloaded_bytes of each of its rows.
  static void expect_figures_within(const Download& d, uint64_t low, uint64_t high,
                                    const std::string& what) {
    SCOPED_TRACE(what);
    const double shown_low = *bytes_of_figure(format_bytes(low));
    const double shown_high = *bytes_of_figure(format_bytes(high));
    size_t counted = 0;
    for (const ProgressReport& report : progress_of(d)) {
      const std::optional<double> overall = overall_bytes(report.text);
      if (!overall) continue;
      ++counted;
      EXPECT_GE(*overall, shown_low) << "the report \"" << report.text << "\" is below "
                                     << format_bytes(low) << " (" << low << " bytes)";
      EXPECT_LE(*overall, shown_high) << "the report \"" << report.text << "\" is above "
                                      << format_bytes(high) << " (" << high << " bytes)";
      if (report.fraction && high > 0) {
        EXPECT_GE(*report.fraction, static_cast<double>(low) / static_cast<double>(high) - 1e-6)
            << "the fraction of \"" << report.text << "\"";
        EXPECT_LE(*report.fraction, 1.0 + 1e-6) << "the fraction of \"" << report.text << "\"";
      }
    }
    EXPECT_GT(counted, 0u) << "the download reported no bytes";
    for (const nlohmann::json& row : d.rows) {
      EXPECT_GE(row_figure(row, "downloaded_bytes"), low) << brief(row);
      EXPECT_LE(row_figure(row, "downloaded_bytes"), high) << brief(row);
    }
  }

  // The download's rows all carry `total` and count no more than it, each at
  // least what the one before counted.
  static void expect_rows_never_step_back(const Download& d, uint64_t total,
                                          const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(d.rows.empty()) << "no row of the download was read while it ran";
    uint64_t before = 0;
    std::string before_row = "(none)";
    for (const nlohmann::json& row : d.rows) {
      EXPECT_EQ(row["total_bytes"], total) << brief(row);
      EXPECT_LE(row_figure(row, "downloaded_bytes"), total) << brief(row);
      EXPECT_GE(row_figure(row, "downloaded_bytes"), before)
          << "the row stepped back from " << before << " bytes (" << before_row << ") to "
          << brief(row);
      before = std::max(before, row_figure(row, "downloaded_bytes"));
      before_row = brief(row);
    }
  }

  // The status row of a download stopped by a signal, whose stage keeps all
  // of its selection (`total` bytes) but the `missing` bytes of the file it
  // was stopped in.
  static void expect_stopped_row(const nlohmann::json& row, uint64_t total, uint64_t missing,
                                 const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(row["resume_available"], true) << brief(row);
    EXPECT_EQ(row["error_message"], std::string("download process exited before completion"))
        << brief(row);
    EXPECT_EQ(row["total_bytes"], total) << brief(row);
    EXPECT_LE(row_figure(row, "downloaded_bytes"), row_figure(row, "total_bytes")) << brief(row);
    EXPECT_EQ(row_figure(row, "downloaded_bytes"), total - missing)
        << "the stage keeps the selection's " << total << " bytes but " << missing << ": "
        << brief(row);
    ASSERT_TRUE(row["progress"].is_number()) << brief(row);
    EXPECT_LT(row["progress"].get<double>(), 1.0) << brief(row);
  }

  // ---- (a) Another shard of a sharded model whose folder holds the first.

  // The folder holds the first shard; a download of the second is stopped
  // halfway through it, then resumed.
  void stop_and_resume_another_shard(Road road) {
    const std::string held = std::string(kShardedSpec) + "?include=" + kFirstShard;
    const std::string other = std::string(kShardedSpec) + "?include=" + kSecondShard;
    EXPECT_EQ(ask_program(road, {"model-download", held})["success"], true);
    ASSERT_TRUE(fake_hub::read_file(folder() / kFirstShard) == shard_one_);
    ASSERT_FALSE(fs::exists(folder() / kSecondShard));

    // The hub holds the shard after its first kStallAt bytes, half of it.
    stall_downloads_->store(true);
    Download stopped = start_download(road, other, /*own_process=*/true);
    const bool halfway = run_until(stopped, [&] {
      return counting_in(stopped, kSecondShard) && size_of(stage() / kSecondShard) >= kStallAt;
    });
    ASSERT_TRUE(halfway) << "the download never held the second shard's first " << kStallAt
                         << " bytes with a row that counted them";
    interrupt(stopped);
    if (HasFatalFailure()) return;
    const uint64_t partial = size_of(stage() / kSecondShard);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, shard_two_.size());
    const uint64_t missing = shard_two_.size() - partial;

    const nlohmann::json row = ask_program(road, {"model-status", other});
    expect_stopped_row(row, other_total_, missing, "the stopped download's status");

    const nlohmann::json held_row = ask_program(road, {"model-status", held});
    EXPECT_EQ(held_row["state"], std::string("Ready")) << brief(held_row);
    EXPECT_EQ(held_row["local_available"], true) << brief(held_row);
    EXPECT_EQ(held_row["resume_available"], false) << brief(held_row);
    EXPECT_EQ(model_bytes(folder()), held_total_);
    EXPECT_EQ(held_row["downloaded_bytes"], held_total_) << brief(held_row);
    EXPECT_EQ(held_row["total_bytes"], held_total_) << brief(held_row);

    const std::pair<const char*, nlohmann::json> listings[] = {
        {"the listing", ask_program(road, {"list-models"})},
        {"the listing with the hub away", list_with_hub_away(road)}};
    for (const auto& [what, listed] : listings) {
      SCOPED_TRACE(what);
      const bool once = listed["models"].is_array() && listed["models"].size() == 1;
      EXPECT_TRUE(once) << "the model is not listed once: " << listed;
      if (!once) continue;
      const nlohmann::json& model = listed["models"][0];
      EXPECT_EQ(model["model_spec"], other) << brief(model);
      EXPECT_EQ(model["state"], std::string("Ready")) << brief(model);
      EXPECT_EQ(model["local_available"], true) << brief(model);
      EXPECT_EQ(model["local_path"], folder().string()) << brief(model);
      EXPECT_EQ(model["resume_available"], true) << brief(model);
      EXPECT_EQ(model["downloaded_bytes"], row["downloaded_bytes"]) << brief(model);
      EXPECT_EQ(model["total_bytes"], row["total_bytes"]) << brief(model);
    }

    const size_t before = hub_.requests().size();
    Download resumed = start_download(road, other);
    const nlohmann::json done = finish_download(resumed);
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_EQ(sharded_ranges_asked(kSecondShard, before),
              std::vector<std::string>{"bytes=" + std::to_string(partial) + "-"});
    EXPECT_TRUE(
        requests_for("/" + std::string(kShardedRepo) + "/resolve/main/" + kFirstShard, before)
            .empty())
        << "the resume asked the hub for the first shard";
    expect_figures_within(resumed, row_figure(row, "downloaded_bytes"),
                          row_figure(row, "total_bytes"), "the resume, against the stopped row");
    expect_rows_never_step_back(resumed, other_total_, "the resume's rows");
    EXPECT_TRUE(fake_hub::read_file(folder() / kSecondShard) == shard_two_)
        << "the resumed shard differs from the hub's";
    if (host_) finish_program(*host_);
  }

  // ---- (b) A model with a weight at its top and one in each of two subfolders.

  static constexpr char kSubRepo[] = "org/Sub-7B";
  static constexpr char kSubSpec[] = "vo:org/Sub-7B";
  static constexpr char kTopWeight[] = "model.safetensors";
  static constexpr char kCkptWeight[] = "ckpt/model.safetensors";
  static constexpr char kFp8Weight[] = "fp8/model.safetensors";

  static std::string sub_path(const std::string& file) {
    return "/" + std::string(kSubRepo) + "/resolve/main/" + file;
  }

  // Publishes kSubRepo: its configuration and three weights, every file
  // served from the main branch. While stall_downloads_ is set, a weight's
  // whole-file fetch holds at kStallAt bytes, and a request for the fp8
  // weight without a range gets no answer until first_fp8_request_ opens; a
  // ranged fetch (a resume) never holds.
  void publish_subfolder_weights() {
    fake_hub::HubModel m;
    m.id = kSubRepo;
    m.sha = "main";
    m.config_json = sub_config_;
    m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = sub_config_},
                                             {.name = kCkptWeight, .body = ckpt_body_},
                                             {.name = kFp8Weight, .body = fp8_body_},
                                             {.name = kTopWeight, .body = top_body_}};
    fake_hub::publish(hub_, m);
    const std::pair<const char*, std::string> weights[] = {
        {kCkptWeight, ckpt_body_}, {kFp8Weight, fp8_body_}, {kTopWeight, top_body_}};
    for (const auto& [name, body] : weights) {
      const bool gated = std::string(name) == kFp8Weight;
      hub_.route("GET", sub_path(name),
                 [body = body, gated, stall = stall_downloads_,
                  gate = first_fp8_request_](const test_support::RecordedRequest& req) {
                   const bool whole = !req.header("range");
                   if (gated && whole && stall->load()) gate->wait();
                   test_support::Reply r = test_support::Reply::with_status(200, body);
                   r.serve_ranges = true;
                   if (whole && stall->load()) {
                     r.stall_after = kStallAt;
                     r.hold_until_released = true;
                   }
                   return r;
                 });
    }
  }

  // The bytes of the named files of kSubRepo.
  uint64_t sub_bytes(const std::vector<std::string>& files) const {
    uint64_t bytes = 0;
    for (const std::string& f : files) {
      if (f == "config.json") bytes += sub_config_.size();
      if (f == kTopWeight) bytes += top_body_.size();
      if (f == kCkptWeight) bytes += ckpt_body_.size();
      if (f == kFp8Weight) bytes += fp8_body_.size();
    }
    return bytes;
  }

  std::string sub_body(const std::string& file) const {
    if (file == kTopWeight) return top_body_;
    if (file == kCkptWeight) return ckpt_body_;
    if (file == kFp8Weight) return fp8_body_;
    return sub_config_;
  }

  // The folder holds kSubSpec?exclude=fp8/*; a download of `spec` (selecting
  // `selected`, the fp8 weight among them) is stopped halfway through the
  // fp8 weight, then resumed. Files come in byte order: the held top-level
  // weight after the fp8 one.
  void stop_and_resume_before_a_held_weight(Road road, const std::string& spec,
                                            const std::vector<std::string>& selected) {
    publish_subfolder_weights();
    const uint64_t total = sub_bytes(selected);
    const std::string held = std::string(kSubSpec) + "?exclude=fp8/*";
    EXPECT_EQ(ask_program(road, {"model-download", held})["success"], true);
    ASSERT_TRUE(fake_hub::read_file(sub_folder() / kTopWeight) == top_body_);
    ASSERT_TRUE(fake_hub::read_file(sub_folder() / kCkptWeight) == ckpt_body_);
    ASSERT_FALSE(fs::exists(sub_folder() / kFp8Weight));

    // The hub holds its answer to the first request for the fp8 weight: by
    // then the download has judged every file, and its row tells what it
    // counts before it fetches a byte.
    const size_t first = hub_.requests().size();
    stall_downloads_->store(true);
    Download stopped = start_download(road, spec, /*own_process=*/true);
    const bool asked =
        run_until(stopped, [&] { return !requests_for(sub_path(kFp8Weight), first).empty(); });
    ASSERT_TRUE(asked) << "the download never asked for the fp8 weight";
    sample_rows(stopped);
    EXPECT_FALSE(stopped.rows.empty()) << "the download asked for the fp8 weight before its row";
    first_fp8_request_->open();
    const bool halfway = run_until(stopped, [&] {
      return counting_in(stopped, kFp8Weight) && size_of(sub_stage() / kFp8Weight) >= kStallAt;
    });
    ASSERT_TRUE(halfway) << "the download never held the fp8 weight's first " << kStallAt
                         << " bytes with a row that counted them";
    interrupt(stopped);
    if (HasFatalFailure()) return;
    expect_rows_never_step_back(stopped, total, "the stopped download's rows while it ran");
    const uint64_t partial = size_of(sub_stage() / kFp8Weight);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, fp8_body_.size());

    const nlohmann::json row = ask_program(road, {"model-status", spec});
    expect_stopped_row(row, total, fp8_body_.size() - partial, "the stopped download's status");

    const size_t before = hub_.requests().size();
    Download resumed = start_download(road, spec);
    const nlohmann::json done = finish_download(resumed);
    EXPECT_EQ(done["success"], true) << done;
    std::vector<std::string> ranges;
    for (const test_support::RecordedRequest& r : requests_for(sub_path(kFp8Weight), before)) {
      if (auto range = r.header("range")) ranges.push_back(*range);
    }
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(partial) + "-"});
    for (const char* held_weight : {kTopWeight, kCkptWeight}) {
      EXPECT_TRUE(requests_for(sub_path(held_weight), before).empty())
          << "the resume asked the hub for " << held_weight;
    }
    expect_figures_within(resumed, row_figure(row, "downloaded_bytes"),
                          row_figure(row, "total_bytes"), "the resume, against the stopped row");
    expect_rows_never_step_back(resumed, total, "the resume's rows");
    for (const std::string& file : selected) {
      EXPECT_TRUE(fake_hub::read_file(sub_folder() / file) == sub_body(file))
          << file << " differs from the hub's";
    }
    if (host_) finish_program(*host_);
  }

  // ---- (c) A download that waits for the model's stage.

  // The folder holds the first shard; a download of the plain spec finds the
  // model's stage lock taken (by the test), writes its first row and waits.
  void first_row_of_a_waiting_addition(Road road) {
    const std::string held = std::string(kShardedSpec) + "?include=" + kFirstShard;
    EXPECT_EQ(ask_program(road, {"model-download", held})["success"], true);
    ASSERT_TRUE(fs::exists(folder() / kFirstShard));

    HeldLock stage_lock(cache_.path() / ".quorvex-staging" / "vo_org_Sharded-7B.lock");
    ASSERT_TRUE(stage_lock.held());

    Download waiting = start_download(road, kShardedSpec);
    const auto told_to_wait = [&] {
      for (const ProgressReport& report : progress_of(waiting)) {
        if (report.text.rfind("Waiting for another download of ", 0) == 0) return true;
      }
      return false;
    };
    const bool waits = run_until(waiting, [&] { return told_to_wait() && !waiting.rows.empty(); });
    EXPECT_TRUE(waits) << "the download did not wait for the stage with a row";
    if (waits) {
      const nlohmann::json& row = waiting.rows.front();
      EXPECT_EQ(row["total_bytes"], plain_total_) << "the first row: " << brief(row);
      EXPECT_LE(row_figure(row, "downloaded_bytes"), plain_total_)
          << "the first row: " << brief(row);
    }
    stage_lock.release();

    const nlohmann::json done = finish_download(waiting);
    EXPECT_EQ(done["success"], true) << done;
    expect_rows_never_step_back(waiting, plain_total_, "the download's rows");
    EXPECT_TRUE(fake_hub::read_file(folder() / kFirstShard) == shard_one_);
    EXPECT_TRUE(fake_hub::read_file(folder() / kSecondShard) == shard_two_);
    if (host_) finish_program(*host_);
  }

  const std::string shard_one_ = std::string(6 * kMiB, '1');
  // Twice kStallAt, as is the fp8 weight below: the hub holds a download
  // halfway through it.
  const std::string shard_two_ = std::string(2 * kStallAt, '2');
  // The auxiliary files every selection of the sharded model takes:
  // config.json, the index and tokenizer.json.
  const uint64_t aux_bytes_ = sharded_repo(kShardedRepo).config_json->size() +
                              std::string(R"({"weight_map":{}})").size() + std::string("{}").size();
  const uint64_t held_total_ = shard_one_.size() + aux_bytes_;
  const uint64_t other_total_ = shard_two_.size() + aux_bytes_;
  const uint64_t plain_total_ = shard_one_.size() + shard_two_.size() + aux_bytes_;

  const std::string sub_config_ = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  const std::string top_body_ = std::string(6 * kMiB, 't');
  const std::string ckpt_body_ = std::string(5 * kMiB, 'c');
  const std::string fp8_body_ = std::string(2 * kStallAt, '8');
  std::shared_ptr<test_support::Latch> first_fp8_request_ = std::make_shared<test_support::Latch>();

  // A hub that is away: a server stopped at once, on whose port nothing listens.
  test_support::HttpTestServer away_;
};

// The folder holds the first shard of a two-shard model; a download of the
// second alone, stopped with Ctrl-C halfway through it, says it keeps its
// selection's bytes but what the shard still lacks, never the first shard's
// (which its stage holds as a link and its selection leaves out). The model
// is listed once, held and resumable, with the hub up and away. Its resume
// asks for the rest of the shard, and its figures go on from the stopped row.
TEST_F(ProgramStoreAdditionFiguresTest,
       AnotherShardStoppedHalfwayCountsItsOwnSelectionOnTheCommandLine) {
  stop_and_resume_another_shard(Road::kCommandLine);
}

TEST_F(ProgramStoreAdditionFiguresTest, AnotherShardStoppedHalfwayCountsItsOwnSelectionInAHost) {
  stop_and_resume_another_shard(Road::kHost);
}

// The folder holds everything but the fp8 weight; the plain spec's download
// fetches that weight, before the top-level weight the folder holds. Its rows
// never step back, before and after its first byte, and its resume's figures
// never fall below the stopped row's.
TEST_F(ProgramStoreAdditionFiguresTest,
       AHeldWeightAfterTheFetchedOneIsCountedFromTheStartOnTheCommandLine) {
  stop_and_resume_before_a_held_weight(Road::kCommandLine, kSubSpec,
                                       {"config.json", kCkptWeight, kFp8Weight, kTopWeight});
}

TEST_F(ProgramStoreAdditionFiguresTest, AHeldWeightAfterTheFetchedOneIsCountedFromTheStartInAHost) {
  stop_and_resume_before_a_held_weight(Road::kHost, kSubSpec,
                                       {"config.json", kCkptWeight, kFp8Weight, kTopWeight});
}

// As above for a selection that leaves out the ckpt weight the folder holds:
// its stopped row counts no more than its total.
TEST_F(ProgramStoreAdditionFiguresTest,
       ASelectionLeavingOutAHeldWeightCountsWithoutItOnTheCommandLine) {
  stop_and_resume_before_a_held_weight(Road::kCommandLine,
                                       std::string(kSubSpec) + "?exclude=ckpt/*",
                                       {"config.json", kFp8Weight, kTopWeight});
}

TEST_F(ProgramStoreAdditionFiguresTest, ASelectionLeavingOutAHeldWeightCountsWithoutItInAHost) {
  stop_and_resume_before_a_held_weight(Road::kHost, std::string(kSubSpec) + "?exclude=ckpt/*",
                                       {"config.json", kFp8Weight, kTopWeight});
}

// The folder holds the first shard; a download of the plain spec waits for
// the model's stage, which another holds. Its first row carries the plain
// spec's own total, not the held selection's.
TEST_F(ProgramStoreAdditionFiguresTest,
       AWaitingAdditionsFirstRowCarriesItsOwnTotalOnTheCommandLine) {
  first_row_of_a_waiting_addition(Road::kCommandLine);
}

TEST_F(ProgramStoreAdditionFiguresTest, AWaitingAdditionsFirstRowCarriesItsOwnTotalInAHost) {
  first_row_of_a_waiting_addition(Road::kHost);
}

}  // namespace
}  // namespace cartridge
