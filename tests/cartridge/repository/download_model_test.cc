// The download of a whole model into a staging root, against a fake hub and a
// temporary cache directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/repository/vezivirorur/disk_preflight.h"
#include "cartridge/repository/vezivirorur/vek_file_download.h"
#include "cartridge/store/disk.h"
#include "cartridge/store/vek_partials.h"
#include "fake_hub.h"
#include "support/download_test_sink.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/named_pipe.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/test_cas_server.h"
#include "vek/simulation/cas_fixtures.h"
#include "vek/simulation/test_repo_content.h"

namespace cartridge {
namespace {

using fake_hub::HubFile;
using fake_hub::HubModel;
using fake_hub::kNoToken;
using fake_hub::read_file;
using fake_hub::spec;
using fake_hub::write_file;
using test_support::eventually;
using test_support::Reply;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Every sink call in order, as one line each.
class EventSink : public RecordingSink {
 public:
  std::function<std::optional<std::string>()> cancel;

  // A transfer that takes long also asks while its bytes flow; when it does
  // depends on timing, so only the asks between files are recorded.
  std::optional<std::string> should_cancel() override {
    if (!in_file_) record("should_cancel");
    return cancel ? cancel() : std::nullopt;
  }
  void on_model_start(std::string_view model) override {
    record("model_start " + std::string(model));
  }
  void on_file_start(std::string_view model, std::string_view file) override {
    RecordingSink::on_file_start(model, file);
    record("file_start " + std::string(file));
    in_file_ = true;
  }
  void on_file_complete(std::string_view model, uint64_t count, std::string_view file,
                        uint64_t index, uint64_t bytes) override {
    in_file_ = false;
    RecordingSink::on_file_complete(model, count, file, index, bytes);
    record("file_complete " + std::string(file) + " " + std::to_string(index) + "/" +
           std::to_string(count) + " " + std::to_string(bytes));
  }
  void on_already_completed(std::string_view model, uint64_t count, std::string_view file,
                            uint64_t index, uint64_t bytes) override {
    record("already_completed " + std::string(model) + " " + std::string(file) + " " +
           std::to_string(index) + "/" + std::to_string(count) + " " + std::to_string(bytes));
  }
  void on_model_complete(std::string_view model, uint64_t count, uint64_t bytes) override {
    record("model_complete " + std::string(model) + " " + std::to_string(count) + " " +
           std::to_string(bytes));
  }
  void on_error(std::string_view model, std::string_view error) override {
    in_file_ = false;
    record("error " + std::string(model) + " " + std::string(error));
  }

  // The figures told before any byte, kept apart from the events.
  void on_download_sized(const ProgressInfo& start) override {
    std::lock_guard lock(mu_);
    sized_.push_back(start);
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<ProgressInfo> sized() const {
    std::lock_guard lock(mu_);
    return sized_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::atomic<bool> in_file_{false};
  std::vector<std::string> events_;
  std::vector<ProgressInfo> sized_;
};

// A sink whose stop the test pulls, as a deletion does through the tracking
// sink: once stopped, it answers the user's cancellation.
class StoppableSink : public EventSink {
 public:
  void stop() { stop_.request_stop(); }
  std::stop_token stop_token() const override { return stop_.get_token(); }
  std::optional<std::string> should_cancel() override {
    (void)EventSink::should_cancel();
    if (stop_.stop_requested()) return std::string("download cancelled by user");
    return std::nullopt;
  }

 private:
  std::stop_source stop_;
};

std::string body_of(size_t n, char seed) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(seed + (i * 7) % 23));
  return s;
}

class DownloadModelTest : public fake_hub::HubTest {
 protected:
  test_support::TempDir cache{"download-model"};
  std::filesystem::path stage = cache.path() / ".quorvex-staging";
  std::filesystem::path dest = stage / "vo_o_m";
  std::shared_ptr<EventSink> sink = std::make_shared<EventSink>();
  DownloadConfig settings;
  const urn::MediaUrn gguf = fake_hub::pattern("media:enc=utf-8;model-spec;gguf");
  const std::string config_body = R"({"model_type":"bert"})";
  const std::string q4 = body_of(3000, 'a');
  const std::string q8 = body_of(5000, 'A');

  HubModel model() const {
    HubModel m;
    m.info_model_type = "bert";
    m.files = std::vector<HubFile>{
        {"config.json", config_body}, {"m-Q4_K_M.gguf", q4}, {"m-Q8_0.gguf", q8}};
    return m;
  }

  Repository::Result<AppliedFilters> download(std::string_view spec_text, bool with_sink = true) {
    auto repo = make();
    return repo->download_model(spec(spec_text), gguf, stage, out,
                                with_sink ? sink : std::shared_ptr<EventSink>(), settings,
                                kNoToken);
  }

  size_t file_requests() const { return requests_under("/o/m/resolve/rev1/"); }

  // Error-level diagnostics, as "target: text".
  std::mutex diagnostics_mu;
  std::vector<std::string> diagnostics;

  void SetUp() override {
    HubTest::SetUp();
    set_diagnostic_sink(
        [this](DiagnosticLevel level, std::string_view target, std::string_view text) {
          std::lock_guard lock(diagnostics_mu);
          if (level == DiagnosticLevel::kError) {
            diagnostics.push_back(std::string(target) + ": " + std::string(text));
          }
        });
  }
  void TearDown() override { set_diagnostic_sink({}); }

  std::vector<std::string> errors_logged() {
    std::lock_guard lock(diagnostics_mu);
    return diagnostics;
  }

  // A process has one Vek cache root, beside the staging root: the Vek
  // downloads of every test in the process stage under this one root.
  static const std::filesystem::path& vek_stage() {
    static const test_support::TempDir process_cache{"download-model-vek"};
    static const std::filesystem::path root = process_cache.path() / ".quorvex-staging";
    return root;
  }

  // Publishes model() with its Q4 weights `body` served through `cas_server`,
  // whose file `hash` they are: the hub's Vek token route names the server.
  void publish_with_q4_through(const test_support::TestCasServer& cas_server,
                               const std::string& body, const std::string& hash) {
    const std::string endpoint = cas_server.endpoint();
    server.route("GET", "/api/models/o/m/vek-read-token/rev1", [endpoint](const auto&) {
      return Reply::with_status(
          200, nlohmann::json{{"casUrl", endpoint}, {"exp", 4000000000u}, {"accessToken", "cas"}}
                   .dump());
    });
    HubModel m = model();
    (*m.files)[1].body = body;
    (*m.files)[1].vek_hash = hash;
    publish(m);
  }

  // The environment of a Vek download, set while the value lives.
  struct VekEnvironment {
    test_support::ScopedEnv cache{"VO_VEK_CACHE",
                                  (vek_stage().parent_path() / ".vo-vek-cache").string()};
    test_support::ScopedEnv no_telemetry{"DO_NOT_TRACK", "1"};
  };
};

TEST_F(DownloadModelTest, ForeignPrefixIsRefusedBeforeAnything) {
  publish(model());
  for (const char* text : {"VO:o/m", "other:o/m"}) {
    auto r = download(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Repository error: Repository mismatch: expected 'vo', got '" +
                                         spec(text).repo_prefix + "'");
  }
  EXPECT_TRUE(sink->events().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadModelTest, DownloadsEverySelectedFileInOrder) {
  publish(model());
  auto repo = make();
  auto expected = repo->compute_applied_filters_with_cap(spec("vo:o/m"), gguf, out, kNoToken);
  ASSERT_TRUE(expected.ok());

  auto applied = download("vo:o/m");
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(*applied, *expected);
  EXPECT_EQ(read_file(dest / "config.json"), config_body);
  EXPECT_EQ(read_file(dest / "m-Q4_K_M.gguf"), q4);
  EXPECT_EQ(read_file(dest / "m-Q8_0.gguf"), q8);
  const uint64_t total = config_body.size() + q4.size() + q8.size();
  EXPECT_EQ(sink->events(),
            (std::vector<std::string>{
                "model_start o/m", "should_cancel", "file_start config.json",
                "file_complete config.json 0/3 " + std::to_string(config_body.size()),
                "should_cancel", "file_start m-Q4_K_M.gguf", "file_complete m-Q4_K_M.gguf 1/3 3000",
                "should_cancel", "file_start m-Q8_0.gguf", "file_complete m-Q8_0.gguf 2/3 5000",
                "model_complete o/m 3 " + std::to_string(total)}));
  // The last progress report of the last file covers the whole model.
  ASSERT_FALSE(sink->progress().empty());
  EXPECT_EQ(sink->progress().back().downloaded_bytes, total);
  EXPECT_EQ(sink->progress().back().total_bytes, total);
  // The probe logged how each file is served.
  EXPECT_EQ(sink->messages("debug").size(), 3u);

  // Without a sink the same download runs silently, skipping the files on disk.
  auto again = download("vo:o/m", /*with_sink=*/false);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
}

TEST_F(DownloadModelTest, SettingsNarrowTheSelectionButKeepMandatoryFiles) {
  publish(model());
  // The spec keeps the gguf files; config.json is added as mandatory.
  settings.include_patterns = {"*Q4*"};
  settings.exclude_patterns = {"*.json"};
  auto applied = download("vo:o/m?include=*.gguf");
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(applied->mandatory_added, std::vector<std::string>{"config.json"});
  EXPECT_TRUE(std::filesystem::exists(dest / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(dest / "m-Q4_K_M.gguf"));
  EXPECT_FALSE(std::filesystem::exists(dest / "m-Q8_0.gguf"));
  EXPECT_EQ(sink->events().back(),
            "model_complete o/m 2 " + std::to_string(config_body.size() + q4.size()));
}

TEST_F(DownloadModelTest, FiltersLeavingNoFileFailBeforeAnySizeOrFile) {
  publish(model());
  settings.exclude_patterns = {"*"};
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Configuration error: No files to download for vo:o/m after applying filters and "
            "architecture rule");
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(stage));
  EXPECT_EQ(sink->events(), std::vector<std::string>{"model_start o/m"});
}

TEST_F(DownloadModelTest, MetadataWithoutRevisionOrWithoutTheSelectedFile) {
  HubModel no_sha = model();
  no_sha.sha.reset();
  publish(no_sha);
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Repository error: VezivirOrur model metadata for 'o/m' did not include a revision "
            "SHA. vantorel requires a concrete revision for exact transfer resolution.");

  // The information changes between the selection and the download: the
  // selection was computed from a listing that still had m-Q8_0.gguf.
  fake_hub::OwnCaches fresh;
  HubModel before = model();
  before.info_model_type.reset();
  HubModel after = model();
  after.files->pop_back();
  publish(before);
  server.route("GET", "/o/m/resolve/main/config.json", [&](const auto&) {
    *fresh.seconds += 1000;  // the cached information expires
    server.route("GET", "/api/models/o/m", [doc = fake_hub::info_document(after)](const auto&) {
      return Reply::with_status(200, doc);
    });
    return Reply::with_status(404);
  });
  auto repo = make();
  repo->use_caches(fresh.caches());
  auto missing = repo->download_model(spec("vo:o/m"), gguf, stage, out, sink, settings, kNoToken);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Repository error: VezivirOrur repository metadata did not include required file "
            "'m-Q8_0.gguf' for vo:o/m");
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dest));
}

// The listing is the hub's word: a name that would lead out of the model's
// directory is no file of the model. It is left out of the selection, so the
// rest downloads, and nothing is asked for or written under that name.
TEST_F(DownloadModelTest, ListedNamesLeavingTheModelDirectoryAreLeftOut) {
  for (const std::string name : {"../tokenizer.json", "/abs/tokenizer.json"}) {
    SCOPED_TRACE(name);
    fake_hub::OwnCaches fresh;
    std::filesystem::remove_all(stage);
    HubModel m = model();
    m.files->push_back({name, "{\"evil\": true}"});
    publish(m);
    auto repo = make();
    repo->use_caches(fresh.caches());
    auto r = repo->download_model(spec("vo:o/m"), gguf, stage, out, sink, settings, kNoToken);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->effective_files,
              (std::vector<std::string>{"config.json", "m-Q4_K_M.gguf", "m-Q8_0.gguf"}));
    EXPECT_TRUE(read_file(dest / "m-Q8_0.gguf") == q8);
    EXPECT_EQ(server.request_count("/o/m/resolve/rev1/" + name), 0u);
    EXPECT_FALSE(std::filesystem::exists(stage / "tokenizer.json"));
  }
  EXPECT_TRUE(errors_logged().empty());
}

TEST_F(DownloadModelTest, CompleteFilesAreSkippedAndShortOnesResumed) {
  publish(model());
  write_file(dest / "config.json", config_body);
  write_file(dest / "m-Q4_K_M.gguf", q4.substr(0, q4.size() - 1));
  write_file(dest / "m-Q8_0.gguf", q8);

  auto applied = download("vo:o/m");
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  EXPECT_EQ(read_file(dest / "m-Q4_K_M.gguf"), q4);
  const uint64_t total = config_body.size() + q4.size() + q8.size();
  EXPECT_EQ(sink->events(),
            (std::vector<std::string>{
                "model_start o/m", "should_cancel",
                "already_completed o/m config.json 0/3 " + std::to_string(config_body.size()),
                "should_cancel", "file_start m-Q4_K_M.gguf", "file_complete m-Q4_K_M.gguf 1/3 3000",
                "should_cancel", "already_completed o/m m-Q8_0.gguf 2/3 5000",
                "model_complete o/m 3 " + std::to_string(total)}));
  // One probe and one ranged request for the one missing byte.
  std::vector<std::optional<std::string>> ranges;
  for (const auto& req : server.requests()) {
    if (req.path == "/o/m/resolve/rev1/m-Q4_K_M.gguf") ranges.push_back(req.header("range"));
  }
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=2999-"}));
  EXPECT_EQ(file_requests(), 2u);
  // Before any byte, the sink was told the total, the bytes on disk, and the
  // file the transfer begins with, where it stood.
  const std::vector<ProgressInfo> sized = sink->sized();
  ASSERT_EQ(sized.size(), 1u);
  EXPECT_EQ(sized[0].total_bytes, total);
  EXPECT_EQ(sized[0].downloaded_bytes, total - 1);
  EXPECT_EQ(sized[0].current_file, "m-Q4_K_M.gguf");
  EXPECT_EQ(sized[0].current_file_index, 1u);
  EXPECT_EQ(sized[0].current_file_bytes, q4.size());
  EXPECT_EQ(sized[0].current_file_downloaded_bytes, q4.size() - 1);
  EXPECT_EQ(sized[0].total_files, 3u);
}

// What the stage holds of the selection counts from the first figure to the
// last, wherever it comes in the order: a whole file after the one being
// fetched, and a partial file after it, are counted from the start, so the
// figures never step back, and each counts once.
TEST_F(DownloadModelTest, FiguresCountWhatTheStageHoldsWhereverItComesInTheOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> on_disk;
  };
  const std::vector<Case> cases = {
      {"a whole file after the one fetched", {{"m-Q8_0.gguf", q8}}},
      {"whole files before and after", {{"config.json", config_body}, {"m-Q8_0.gguf", q8}}},
      {"a partial file after a missing one", {{"m-Q8_0.gguf", q8.substr(0, 1234)}}},
  };
  const uint64_t total = config_body.size() + q4.size() + q8.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dest);
    sink = std::make_shared<EventSink>();
    publish(model());
    uint64_t held = 0;
    for (const auto& [name, body] : c.on_disk) {
      write_file(dest / name, body);
      held += body.size();
    }
    auto applied = download("vo:o/m");
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_EQ(read_file(dest / "m-Q8_0.gguf"), q8);
    const std::vector<ProgressInfo> sized = sink->sized();
    ASSERT_EQ(sized.size(), 1u);
    EXPECT_EQ(sized[0].downloaded_bytes, held);
    uint64_t last = held;
    for (const ProgressInfo& info : sink->progress()) {
      EXPECT_GE(info.downloaded_bytes, last) << "stepped back in " << info.current_file;
      EXPECT_LE(info.downloaded_bytes, total) << info.current_file;
      EXPECT_EQ(info.total_bytes, total);
      last = info.downloaded_bytes;
    }
    EXPECT_EQ(last, total);
  }
}

// What a download makes in a stage of its user's own takes the modes of the
// folder the settings name (the folder another user holds that the stage
// adds to), whatever the umask; without one, the umask's.
TEST_F(DownloadModelTest, TheStageFolderModeGivesWhatTheDownloadMakesItsModes) {
  publish(model());
  const test_support::ScopedUmask mask(077);
  for (const std::optional<mode_t> folder_mode :
       {std::optional<mode_t>(02775), std::optional<mode_t>()}) {
    SCOPED_TRACE(folder_mode ? "the folder's modes" : "the umask's");
    std::filesystem::remove_all(stage);
    std::filesystem::create_directories(stage);
    settings.stage_folder_mode = folder_mode;
    auto applied = download("vo:o/m");
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    // The stage's folder, made on the way to its first file.
    EXPECT_EQ(test_support::mode_of(dest), folder_mode ? 02775u : 0700u);
    for (const char* file : {"config.json", "m-Q4_K_M.gguf", "m-Q8_0.gguf"}) {
      EXPECT_EQ(test_support::mode_of(dest / file), folder_mode ? 0664u : 0600u) << file;
    }
  }
}

// An empty file is a file like any other: sized 0 from the listing, or by
// the hub's refusal of the one-byte range when the listing gives no size,
// then fetched into an empty file and checked against its listed hash; a
// later run finds it complete.
TEST_F(DownloadModelTest, AnEmptyFileIsDownloadedWhetherListedWithSizeZeroOrWithout) {
  for (const bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "listed with size 0" : "listed without a size");
    fake_hub::OwnCaches fresh;
    std::filesystem::remove_all(stage);
    auto events = std::make_shared<EventSink>();
    HubModel m = model();
    HubFile empty{"tokenizer.json", ""};
    empty.listed_size = listed;
    m.files->push_back(empty);
    publish(m);
    const std::string path = "/o/m/resolve/rev1/tokenizer.json";
    const size_t before = server.request_count(path);
    auto repo = make();
    repo->use_caches(fresh.caches());

    auto applied =
        repo->download_model(spec("vo:o/m"), gguf, stage, out, events, settings, kNoToken);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    EXPECT_EQ(applied->effective_files,
              (std::vector<std::string>{"config.json", "m-Q4_K_M.gguf", "m-Q8_0.gguf",
                                        "tokenizer.json"}));
    ASSERT_TRUE(std::filesystem::is_regular_file(dest / "tokenizer.json"));
    EXPECT_EQ(std::filesystem::file_size(dest / "tokenizer.json"), 0u);
    const uint64_t total = config_body.size() + q4.size() + q8.size();
    std::vector<std::string> seen = events->events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 3], "file_start tokenizer.json");
    EXPECT_EQ(seen[seen.size() - 2], "file_complete tokenizer.json 3/4 0");
    EXPECT_EQ(seen.back(), "model_complete o/m 4 " + std::to_string(total));
    // The probe, a plain request for the bytes, and the range request when
    // the listing gave no size.
    EXPECT_EQ(server.request_count(path) - before, listed ? 2u : 3u);

    // The next run finds the empty file complete and asks nothing about it.
    auto again = std::make_shared<EventSink>();
    applied = repo->download_model(spec("vo:o/m"), gguf, stage, out, again, settings, kNoToken);
    ASSERT_TRUE(applied.ok()) << applied.error().to_string();
    seen = again->events();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "already_completed o/m tokenizer.json 3/4 0");
    EXPECT_EQ(server.request_count(path) - before, listed ? 2u : 3u);
  }
  EXPECT_TRUE(errors_logged().empty());
}

TEST_F(DownloadModelTest, AnEmptyFileIsCheckedAgainstItsListedHash) {
  HubModel m = model();
  HubFile empty{"tokenizer.json", ""};
  empty.listed_sha256 = common::sha256_hex("not empty");
  m.files->push_back(empty);
  publish(m);
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Repository error: Checksum mismatch for tokenizer.json: expected sha256 " +
                common::sha256_hex("not empty") + " but downloaded bytes hash to " +
                common::sha256_hex("") + " — corrupt file deleted");
  EXPECT_FALSE(std::filesystem::exists(dest / "tokenizer.json"));
  EXPECT_TRUE(read_file(dest / "m-Q8_0.gguf") == q8);  // the files before it stay
}

TEST(DiskPreflightTest, RequiredBytes) {
  struct Case {
    const char* label;
    std::vector<std::string> selected;
    std::vector<uint64_t> sizes;
    std::set<std::string> complete;
    std::map<std::string, uint64_t> kept;
    uint64_t required;
  } cases[] = {
      {"nothing missing", {"a", "b"}, {5, 7}, {"a", "b"}, {}, 0},
      {"complete files left out", {"a", "b", "c"}, {5, 7, 11}, {"b"}, {}, 16},
      {"a name listed twice counts twice", {"a", "a"}, {5, 5}, {}, {}, 10},
      {"saturating instead of wrapping", {"a", "b"}, {kMax - 1, 2}, {}, {}, kMax},
      {"partial files count their missing bytes",
       {"a", "b", "c"},
       {5, 7, 11},
       {"a"},
       {{"b", 3}, {"c", 10}},
       4 + 1},
      {"a partial of the whole length counts nothing", {"a", "b"}, {5, 7}, {}, {{"b", 7}}, 5},
      {"no more than a file's size comes off", {"a", "b"}, {5, 7}, {}, {{"b", 9}}, 5},
      {"kept bytes of a complete file change nothing", {"a", "b"}, {5, 7}, {"a"}, {{"a", 2}}, 7},
      {"a name listed twice misses its rest twice", {"a", "a"}, {5, 5}, {}, {{"a", 2}}, 6},
      {"saturating with partial files", {"a", "b"}, {kMax, 9}, {}, {{"b", 1}}, kMax},
      {"a partial keeps a huge sum from saturating",
       {"a", "b"},
       {kMax, 9},
       {},
       {{"a", 10}},
       kMax - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_preflight_required_bytes(c.selected, c.sizes, c.complete, c.kept), c.required)
        << c.label;
  }
  EXPECT_EQ(preflight_bytes_with_headroom(0), 268'435'456u);
  EXPECT_EQ(preflight_bytes_with_headroom(kMax - 268'435'456), kMax);
  EXPECT_EQ(preflight_bytes_with_headroom(kMax - 100), kMax);

  EXPECT_TRUE(enforce_disk_preflight("/x", 10, 10).ok());
  auto refused = enforce_disk_preflight("/x/y", 11, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Insufficient disk space at /x/y: needed 11 bytes, only 10 bytes available");
}

// A model of many files comes over one kept-alive connection: each probe's
// unread answer leaves its connection to the file's download, and each
// download to the next file's probe.
TEST_F(DownloadModelTest, AModelOfManyFilesTravelsOverOneConnection) {
  test_support::HttpTestServer keep(test_support::HttpTestServer::Options{.keep_alive = true});
  HubModel m = model();
  for (int i = 1; i <= 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "m-Q4_K_M-%05d-of-00012.gguf", i);
    HubFile shard;
    shard.name = name;
    shard.body = body_of(2000 + static_cast<size_t>(i), static_cast<char>('a' + i));
    m.files->push_back(std::move(shard));
  }
  fake_hub::publish(keep, m);
  auto repo = make(keep.base_url());
  auto applied = repo->download_model(spec("vo:o/m?include=*.gguf"), gguf, stage, out, sink,
                                      settings, kNoToken);
  ASSERT_TRUE(applied.ok()) << applied.error().to_string();
  ASSERT_GE(applied->effective_files.size(), 10u);
  for (const std::string& name : applied->effective_files) {
    for (const HubFile& f : *m.files) {
      if (f.name == name) {
        EXPECT_EQ(read_file(dest / name), f.body) << name;
      }
    }
  }
  // The model information, then a probe and a download per file.
  EXPECT_EQ(keep.requests().size(), 1 + 2 * applied->effective_files.size());
  // A loaded machine may pause longer than the server keeps an idle connection.
  EXPECT_EQ(keep.connections_opened_early(), 0u) << keep.connection_count() << " connections";
}

TEST_F(DownloadModelTest, PreflightRefusesBeforeAnyFileIsTouched) {
  HubModel huge = model();
  (*huge.files)[1].listed_size = false;
  publish(huge);
  // The hub claims a file far larger than any disk.
  server.route("GET", "/o/m/resolve/rev1/m-Q4_K_M.gguf", [](const auto&) {
    return Reply::with_status(206, "x").header("Content-Range",
                                               "bytes 0-0/" + std::to_string(kMax - 10));
  });
  const std::string needed = "needed " + std::to_string(kMax) + " bytes, only ";

  // Neither the destination nor the staging root exists yet: the staging root is named.
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<VantorelError::InsufficientDiskSpace>()) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().rfind(
                "Insufficient disk space at " + stage.string() + ": " + needed, 0),
            0u)
      << r.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(stage));

  // Once the destination exists, it is the place asked.
  std::filesystem::create_directories(dest);
  r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().to_string().rfind("Insufficient disk space at " + dest.string() + ": " + needed, 0),
      0u)
      << r.error().to_string();
  EXPECT_TRUE(std::filesystem::is_empty(dest));
  // The size was asked once (then cached); no file was probed or fetched.
  EXPECT_EQ(server.request_count("/o/m/resolve/rev1/m-Q4_K_M.gguf"), 1u);
  EXPECT_EQ(file_requests(), 1u);
  for (const std::string& e : sink->events()) EXPECT_EQ(e.find("error"), std::string::npos);
}

// The free-space check counts what the download will still fetch: a partial
// file it resumes only for its missing bytes, a file it will fetch whole (a
// Vek file, whose partial goes first, or whatever the plain download would
// not resume from) for all of its bytes, a complete file not at all. The
// figure shows in the refusal of a file larger than any disk; the stage is
// left as it was.
TEST_F(DownloadModelTest, PreflightCountsTheBytesStillToFetch) {
  constexpr uint64_t kHuge = uint64_t{1} << 60;
  constexpr uint64_t kMargin = 268'435'456;
  const std::string huge_path = "/o/m/resolve/rev1/m-Q4_K_M.gguf";
  HubModel m = model();
  (*m.files)[1].listed_size = false;
  publish(m);
  auto vek = std::make_shared<std::atomic<bool>>(false);
  server.route("GET", huge_path, [vek](const test_support::RecordedRequest& req) {
    if (req.header("range") == "bytes=0-0") {
      return Reply::with_status(206, "x").header("Content-Range",
                                                 "bytes 0-0/" + std::to_string(kHuge));
    }
    Reply probe = Reply::with_status(200, "x");
    if (vek->load()) probe.header("X-Vek-Hash", std::string(64, 'a'));
    return probe;
  });
  const std::filesystem::path q4_path = dest / "m-Q4_K_M.gguf";
  const std::filesystem::path q8_path = dest / "m-Q8_0.gguf";
  const std::filesystem::path outside = cache.path() / "other-copy";
  const auto stage_partials = [&] {
    write_file(dest / "config.json", config_body);
    write_file(q4_path, std::string(4096, 'x'));
  };

  struct Case {
    const char* label;
    bool vek;
    std::function<void()> put;
    uint64_t still_to_fetch;
  };
  const Case cases[] = {
      {"nothing staged", false, [] {}, config_body.size() + kHuge + q8.size()},
      {"complete and partial files", false,
       [&] {
         stage_partials();
         write_file(q8_path, q8.substr(0, 1000));
       },
       (kHuge - 4096) + (q8.size() - 1000)},
      {"a Vek file's partial", true,
       [&] {
         stage_partials();
         write_file(q8_path, q8.substr(0, 1000));
       },
       kHuge + (q8.size() - 1000)},
      {"a partial longer than its file", false,
       [&] {
         stage_partials();
         write_file(q8_path, q8 + "more");
       },
       (kHuge - 4096) + q8.size()},
      {"a partial with another link", false,
       [&] {
         stage_partials();
         write_file(q8_path, q8.substr(0, 1000));
         std::filesystem::create_hard_link(q8_path, outside);
       },
       (kHuge - 4096) + q8.size()},
      {"a named pipe", false,
       [&] {
         stage_partials();
         ASSERT_TRUE(test_support::make_named_pipe(q8_path));
       },
       (kHuge - 4096) + q8.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(stage);
    std::filesystem::remove(outside);
    std::filesystem::create_directories(dest);
    c.put();
    if (HasFatalFailure()) return;
    vek->store(c.vek);
    const auto q8_before = std::filesystem::symlink_status(q8_path).type();
    const std::string q8_bytes =
        q8_before == std::filesystem::file_type::regular ? read_file(q8_path) : std::string();
    const size_t asked_before = server.requests().size();
    sink = std::make_shared<EventSink>();

    auto r = test_support::without_waiting_on(q8_path, [&] { return download("vo:o/m"); });
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<VantorelError::InsufficientDiskSpace>()) << r.error().to_string();
    const std::string needed =
        "needed " + std::to_string(c.still_to_fetch + kMargin) + " bytes, only ";
    EXPECT_EQ(r.error().to_string().rfind(
                  "Insufficient disk space at " + dest.string() + ": " + needed, 0),
              0u)
        << r.error().to_string();

    // Nothing was fetched or removed; only a partial file's probe was made.
    EXPECT_EQ(std::filesystem::symlink_status(q8_path).type(), q8_before);
    if (q8_before == std::filesystem::file_type::regular) {
      EXPECT_TRUE(read_file(q8_path) == q8_bytes);
    }
    const std::vector<test_support::RecordedRequest> requests = server.requests();
    size_t probes = 0;
    for (size_t i = asked_before; i < requests.size(); ++i) {
      const auto range = requests[i].header("range");
      EXPECT_TRUE(!range || range == "bytes=0-0") << requests[i].path << " " << *range;
      if (requests[i].path == huge_path && !range) ++probes;
    }
    EXPECT_EQ(probes, std::filesystem::exists(q4_path) ? 1u : 0u);
    for (const std::string& e : sink->events()) EXPECT_EQ(e.find("file_start"), std::string::npos);
  }
}

TEST_F(DownloadModelTest, CancellationIsSeenBetweenFiles) {
  publish(model());
  sink->cancel = [] { return std::optional<std::string>("download cancelled by user"); };
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<VantorelError::DownloadFailed>());
  EXPECT_EQ(r.error().to_string(), "Failed to download model 'vo:o/m': download cancelled by user");
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dest));

  // A cancellation after the first file: that file stays, the rest never start.
  auto fresh = std::make_shared<EventSink>();
  sink = fresh;
  fresh->cancel = [s = fresh.get()]() -> std::optional<std::string> {
    if (s->completed().empty()) return std::nullopt;
    return "stop";
  };
  r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Failed to download model 'vo:o/m': stop");
  EXPECT_EQ(read_file(dest / "config.json"), config_body);
  EXPECT_FALSE(std::filesystem::exists(dest / "m-Q4_K_M.gguf"));
  for (const std::string& e : fresh->events()) EXPECT_EQ(e.rfind("error", 0), std::string::npos);
}

// A download stopped while it waits on the hub ends at once, whichever read
// it waits on and whatever the hub does not send, with the user's
// cancellation: long before the hub would answer.
TEST_F(DownloadModelTest, AStopEndsWhicheverReadOfTheHubTheDownloadWaitsOn) {
  struct Case {
    const char* label;
    std::function<void(HubModel&)> shape;
    std::string held;        // the path whose answer the hub holds
    size_t answered = 0;     // requests of that path answered before it holds
    bool body_held = false;  // the hub sends the header fields, then holds the body
  };
  const Case cases[] = {
      {"the model information", [](HubModel&) {}, "/api/models/o/m"},
      {"the configuration's model type",
       [&](HubModel& m) {
         m.info_model_type.reset();
         m.config_json = config_body;
       },
       "/o/m/resolve/main/config.json"},
      {"a file's size", [](HubModel& m) { (*m.files)[0].listed_size = false; },
       "/o/m/resolve/rev1/config.json"},
      {"a file's probe", [](HubModel&) {}, "/o/m/resolve/rev1/config.json"},
      {"a file's bytes", [](HubModel&) {}, "/o/m/resolve/rev1/config.json", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HubModel m = model();
    c.shape(m);
    publish(m);
    const std::string held_body =
        c.held == "/api/models/o/m" ? fake_hub::info_document(m) : config_body;
    auto seen = std::make_shared<std::atomic<size_t>>(0);
    server.route("GET", c.held, [&c, seen, held_body](const test_support::RecordedRequest&) {
      Reply r = Reply::with_status(200, held_body);
      r.serve_ranges = true;
      if (seen->fetch_add(1) < c.answered) return r;
      if (c.body_held) {
        r.stall_after = 2;
      } else {
        r.delay = test_support::HttpTestServer::kMaxWait;
      }
      return r;
    });
    std::filesystem::remove_all(stage);
    auto stoppable = std::make_shared<StoppableSink>();
    fake_hub::OwnCaches fresh;
    auto repo = make();
    repo->use_caches(fresh.caches());

    std::atomic<bool> ended{false};
    Repository::Result<AppliedFilters> r = common::err(VantorelError(network_error("not run")));
    {
      std::jthread downloading([&] {
        r = repo->download_model(spec("vo:o/m"), gguf, stage, out, stoppable, settings, kNoToken);
        ended = true;
      });
      ASSERT_TRUE(eventually([&] { return seen->load() > c.answered; }));
      // Whatever the download has taken of the hub's answer, it is held now.
      stoppable->stop();
      // The hub would answer after kMaxWait; the download ends well before.
      EXPECT_TRUE(
          eventually([&] { return ended.load(); }, test_support::HttpTestServer::kMaxWait / 2))
          << "the download did not end on its stop";
      server.release_stalls();
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "Failed to download model 'vo:o/m': download cancelled by user");
    EXPECT_FALSE(std::filesystem::exists(dest / "m-Q4_K_M.gguf"));
  }
}

TEST_F(DownloadModelTest, FailuresOfAFileDownloadAreReportedToTheSink) {
  HubModel m = model();
  (*m.files)[1].listed_sha256 = common::sha256_hex("other bytes");
  publish(m);
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().to_string();
  EXPECT_EQ(text.rfind("Repository error: Checksum mismatch for m-Q4_K_M.gguf", 0), 0u) << text;
  EXPECT_EQ(sink->events().back(), "error o/m " + text);
  EXPECT_EQ(errors_logged(),
            std::vector<std::string>{"vantorel::repository::vezivirorur: Failed to download file "
                                     "m-Q4_K_M.gguf: " +
                                     text});
  // The file before it stays for the next run; the corrupt one is gone.
  EXPECT_TRUE(std::filesystem::exists(dest / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(dest / "m-Q4_K_M.gguf"));
}

TEST_F(DownloadModelTest, ProbeFailureEndsTheCallWithoutAnErrorReport) {
  publish(model());
  server.script("GET", "/o/m/resolve/rev1/m-Q4_K_M.gguf", {Reply::with_status(500)});
  auto r = download("vo:o/m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Network error: Unexpected HTTP 500 Internal Server Error while resolving vek metadata "
            "for m-Q4_K_M.gguf");
  for (const std::string& e : sink->events()) EXPECT_EQ(e.rfind("error", 0), std::string::npos);
  EXPECT_TRUE(errors_logged().empty());
}

// Whatever stands at a Vek file's place before its download goes first, a
// named pipe (which the download must never wait on) as a stale partial file.
TEST_F(DownloadModelTest, VekFilesGoToTheVekDownloadAfterStaleFilesAreRemoved) {
  // The hub's Vek token route names a local-directory CAS that holds the file.
  const vek::simulation::testing::TestRepo cas = vek::simulation::testing::TestRepo::make();
  test_support::TestCasServer cas_server;
  vek::simulation::testing::add_test_repo(cas_server.content(), cas);
  const std::string vek_body(cas.file_data[0].begin(), cas.file_data[0].end());
  publish_with_q4_through(cas_server, vek_body, cas.files[0].header.file_hash.hex());
  const std::filesystem::path dest = vek_stage() / "vo_o_m";
  const std::filesystem::path stale = dest / "m-Q4_K_M.gguf";
  const VekEnvironment vek_environment;

  struct Case {
    const char* label;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"a partial file", [&] { write_file(stale, "stale partial"); }},
      {"a named pipe",
       [&] {
         std::filesystem::create_directories(dest);
         ASSERT_TRUE(test_support::make_named_pipe(stale));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(vek_stage());
    c.put();
    if (HasFatalFailure()) return;
    sink = std::make_shared<EventSink>();
    const size_t probes = server.request_count("/o/m/resolve/rev1/m-Q4_K_M.gguf");
    const size_t tokens = server.request_count("/api/models/o/m/vek-read-token/rev1");

    fake_hub::OwnCaches fresh;
    auto repo = make();
    repo->use_caches(fresh.caches());
    auto r = test_support::without_waiting_on(stale, [&] {
      return repo->download_model(spec("vo:o/m"), gguf, vek_stage(), out, sink, settings, kNoToken);
    });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_file(stale), vek_body);
    EXPECT_EQ(sink->messages("warn"),
              std::vector<std::string>{
                  "removing incomplete local file before vo-vek redownload: " + stale.string() +
                  " (expected " + format_bytes(vek_body.size()) + ")"});
    EXPECT_TRUE(errors_logged().empty());
    EXPECT_EQ(read_file(dest / "config.json"), config_body);
    // The Vek file was only probed on the hub; its bytes came from the CAS.
    EXPECT_EQ(server.request_count("/o/m/resolve/rev1/m-Q4_K_M.gguf") - probes, 1u);
    EXPECT_EQ(server.request_count("/api/models/o/m/vek-read-token/rev1") - tokens, 1u);
  }
}

// The next download fetches a Vek file whole: one that its transfer cut
// short goes with the failure, and the room it took with it (a full disk may
// have stopped it). The files before it stay, for the next run to skip.
TEST_F(DownloadModelTest, AVekTransferThatFailsLeavesNoFileCutShort) {
  const VekEnvironment vek_environment;
  test_support::ScopedEnv quick_retries("VO_VEK_CLIENT_RETRY_BASE_DELAY", "10ms");
  test_support::TestCasServer cas_server;
  const std::vector<uint8_t> data = test_support::cas_test_bytes(260 * 1024 + 77, 7);
  const test_support::CasFile& weights =
      cas_server.content().add_file_from_bytes(data, 16 * 1024, 3);
  ASSERT_GT(weights.record.segments.size(), 1u);
  publish_with_q4_through(cas_server, std::string(data.begin(), data.end()), weights.hash.hex());
  // The first vorb comes; every other is refused whatever the client does.
  auto answered = std::make_shared<std::atomic<int>>(0);
  cas_server.inject(
      test_support::CasRoute::kTermData,
      test_support::CasFault::status_code(403, std::nullopt, test_support::CasFault::kEveryAnswer)
          .only_for([answered](const auto&) { return answered->fetch_add(1) > 0; }));
  const std::filesystem::path dest = vek_stage() / "vo_o_m";
  std::filesystem::remove_all(vek_stage());

  fake_hub::OwnCaches fresh;
  auto repo = make();
  repo->use_caches(fresh.caches());
  auto r = repo->download_model(spec("vo:o/m"), gguf, vek_stage(), out, sink, settings, kNoToken);
  ASSERT_FALSE(r.ok());
  EXPECT_GE(cas_server.faults_applied(test_support::CasRoute::kTermData), 1u);
  EXPECT_EQ(read_file(dest / "config.json"), config_body);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "m-Q4_K_M.gguf")))
      << "the Q4 file the transfer cut short is still in the stage";
  for (const auto& e : std::filesystem::directory_iterator(dest)) {
    EXPECT_FALSE(names_vek_partial(e.path().filename().native()))
        << "the bytes the transfer had of the Q4 file are still in the stage: " << e.path();
  }
}

// A Vek transfer writes its file under a name of the store's own at the top
// of the stage, and the file takes its own name only once whole: killed
// part-way, a transfer leaves nothing that passes for the file. The next
// download removes such a partial before anything else, and fetches the file
// whole.
TEST_F(DownloadModelTest, AVekFileTakesItsNameOnlyOnceWhole) {
  const VekEnvironment vek_environment;
  test_support::TestCasServer cas_server;
  const std::vector<uint8_t> data = test_support::cas_test_bytes(260 * 1024 + 77, 9);
  const test_support::CasFile& weights =
      cas_server.content().add_file_from_bytes(data, 16 * 1024, 3);
  ASSERT_GT(weights.record.segments.size(), 1u);
  publish_with_q4_through(cas_server, std::string(data.begin(), data.end()), weights.hash.hex());
  // The second vorb holds before its first byte until the test lets it go.
  const std::string held = "/objects/" + weights.record.segments[1].vorb_hash.hex();
  cas_server.inject(test_support::CasRoute::kTermData,
                    test_support::CasFault::stall(0).only_for(
                        [held](const test_support::RecordedRequest& r) { return r.path == held; }));
  const std::filesystem::path dest = vek_stage() / "vo_o_m";
  const std::filesystem::path q4_path = dest / "m-Q4_K_M.gguf";
  std::filesystem::remove_all(vek_stage());
  const std::filesystem::path left = vek_partial_path(dest);
  write_file(left, "the bytes a killed transfer had");
  const auto partials = [&] {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(dest)) {
      if (names_vek_partial(e.path().filename().native())) found.push_back(e.path());
    }
    return found;
  };

  fake_hub::OwnCaches fresh;
  auto repo = make();
  repo->use_caches(fresh.caches());
  auto download = std::async(std::launch::async, [&] {
    return repo->download_model(spec("vo:o/m"), gguf, vek_stage(), out, sink, settings, kNoToken);
  });
  const uint64_t first_vorb = weights.record.segments[0].unpacked_segment_bytes;
  const bool a_vorb_in = eventually([&] {
    for (const std::filesystem::path& p : partials()) {
      std::error_code ec;
      if (p != left && std::filesystem::file_size(p, ec) >= first_vorb && !ec) return true;
    }
    return false;
  });
  const bool nothing_at_its_name =
      !std::filesystem::exists(std::filesystem::symlink_status(q4_path));
  const bool leftover_removed = !std::filesystem::exists(std::filesystem::symlink_status(left));
  cas_server.http().release_stalls();
  auto r = download.get();
  EXPECT_TRUE(a_vorb_in) << "no partial of the Q4 file was written";
  EXPECT_TRUE(nothing_at_its_name) << "the Q4 file stood at its name before it was whole";
  EXPECT_TRUE(leftover_removed) << "the partial a stopped transfer left was still there";
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(read_file(q4_path) == std::string(data.begin(), data.end()));
  EXPECT_TRUE(partials().empty());
  const std::vector<std::string> told = sink->messages("info");
  EXPECT_NE(std::find(told.begin(), told.end(),
                      "removed the partial file of a stopped vo-vek download: " + left.string()),
            told.end());
}

TEST(VekCacheRootTest, BesideTheStagingRoot) {
  struct Case {
    std::string stage;
    std::optional<std::string> root;
  } cases[] = {
      {"/cache/.quorvex-staging", "/cache/.vo-vek-cache"},
      {"/cache/.quorvex-staging/", "/cache/.vo-vek-cache"},
      {"rel/stage", "rel/.vo-vek-cache"},
      {"/stage", "/.vo-vek-cache"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto root = vek_cache_root_for_stage_root(c.stage);
    if (c.root) {
      ASSERT_TRUE(root.ok()) << c.stage;
      EXPECT_EQ(root->string(), *c.root) << c.stage;
    } else {
      ASSERT_FALSE(root.ok()) << c.stage;
      EXPECT_EQ(root.error().to_string(), "Configuration error: Expected stage root " + c.stage +
                                              " to be inside the configured cache directory");
    }
  }
}

}  // namespace
}  // namespace cartridge
