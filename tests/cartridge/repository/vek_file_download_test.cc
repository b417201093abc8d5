#include "cartridge/repository/vezivirorur/vek_file_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_hub.h"
#include "support/download_test_sink.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/private_tmpfs.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"
#include "support/test_cas_server.h"
#include "vek/core/io.h"
#include "vek/data/data_error.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/vek_error.h"
#include "vek/simulation/cas_fixtures.h"
#include "vek/simulation/test_repo_content.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using vek::simulation::testing::TestRepo;

constexpr const char* kTokenPath = "/api/models/o/m/vek-read-token/rev1";

// A sink whose should_cancel runs a hook of the test.
class HookedSink : public RecordingSink {
 public:
  std::function<std::optional<std::string>()> cancel_hook;
  std::optional<std::string> should_cancel() override {
    return cancel_hook ? cancel_hook() : std::nullopt;
  }
};

// The hub's Vek token route hands out a local-directory CAS holding a small
// repository; the file under test is its first file.
class VekFileDownloadTest : public fake_hub::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    cas_ = TestRepo::make();
    vek::simulation::testing::add_test_repo(cas_server_.content(), cas_);
    const std::string endpoint = cas_server_.endpoint();
    server.route("GET", kTokenPath, [endpoint](const test_support::RecordedRequest&) {
      return test_support::Reply::with_status(
          200, nlohmann::json{{"casUrl", endpoint}, {"exp", 4000000000u}, {"accessToken", "cas"}}
                   .dump());
    });
    repo_ = make();
    body_ = cas_.file_data[0];
    resolved_.revision = "rev1";
    resolved_.size = body_.size();
    resolved_.kind.v = ResolvedTransferKind::Vek{
        VekFileInfo{body_.size(), cas_.files[0].header.file_hash.hex(), std::nullopt},
        cas_.files[0].header.file_hash.hex(), std::nullopt};
  }

  VekDownload job() {
    VekDownload j;
    j.model = "o/m";
    j.spec_text = "vo:o/m";
    j.file = "f.bin";
    j.resolved = &resolved_;
    j.destination = tmp_.path() / "stage" / "o" / "f.bin";
    j.vek_cache_root = cache_root_;
    j.config = &settings_;
    j.total_bytes = body_.size();
    j.sink = sink_;
    j.token = "tok";
    j.cache_root_cell = &cell_;
    j.tick = std::chrono::milliseconds(10);
    return j;
  }

  std::string written() const { return fake_hub::read_file(tmp_.path() / "stage" / "o" / "f.bin"); }
  std::string body_text() const { return std::string(body_.begin(), body_.end()); }

  test_support::TempDir tmp_{"vek-file-download"};
  fs::path cache_root_ = tmp_.path() / ".vo-vek-cache";
  test_support::ScopedEnv cache_env_{"VO_VEK_CACHE", cache_root_.string()};
  VekCacheRootCell cell_;
  TestRepo cas_;
  test_support::TestCasServer cas_server_;
  test_support::ScopedEnv no_telemetry_{"DO_NOT_TRACK", "1"};
  std::vector<uint8_t> body_;
  ResolvedRemoteFile resolved_;
  DownloadConfig settings_;
  std::shared_ptr<HookedSink> sink_ = std::make_shared<HookedSink>();
  std::unique_ptr<VezivirOrurRepository> repo_;
};

TEST_F(VekFileDownloadTest, DownloadsTheFileByteExactWithProgress) {
  auto n = download_file_via_vek(*repo_, job());
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, body_.size());
  EXPECT_EQ(written(), body_text());

  ASSERT_EQ(server.request_count(kTokenPath), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sink_->started(), std::vector<std::string>{"f.bin"});
  EXPECT_EQ(
      sink_->messages("info"),
      std::vector<std::string>{"starting vo-vek download for f.bin: revision=rev1 vek-hash=" +
                               cas_.files[0].header.file_hash.hex() +
                               " expected-size=" + format_bytes(body_.size()) +
                               " destination=" + (tmp_.path() / "stage" / "o" / "f.bin").string()});
  EXPECT_TRUE(sink_->messages("warn").empty());
  ASSERT_FALSE(sink_->progress().empty());
  EXPECT_EQ(sink_->progress().back().current_file_downloaded_bytes, body_.size());
  EXPECT_EQ(sink_->progress().back().downloaded_bytes, body_.size());
  EXPECT_EQ(sink_->completed(),
            (std::vector<std::pair<std::string, uint64_t>>{{"f.bin", body_.size()}}));
}

// A Vek download into a stage another user began makes the file, and the
// folders on the way to it, as open as that user made the stage, whatever
// this user's umask. Giving the stage to another user takes root.
TEST_F(VekFileDownloadTest, WhatItMakesInAnotherUsersStageTakesTheStagesModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  const fs::path stage = tmp_.path() / "stage";
  ASSERT_TRUE(fs::create_directories(stage));
  ASSERT_EQ(::chmod(stage.c_str(), 02775), 0);
  ASSERT_EQ(::chown(stage.c_str(), 47142, static_cast<gid_t>(-1)), 0);
  const test_support::ScopedUmask mask(077);
  VekDownload j = job();
  j.inherited_modes = platform::modes_inherited_in(stage.native());
  ASSERT_TRUE(j.inherited_modes);
  auto n = download_file_via_vek(*repo_, j);
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(written(), body_text());
  EXPECT_EQ(test_support::mode_of(stage / "o"), 02775u);
  EXPECT_EQ(test_support::mode_of(stage / "o" / "f.bin"), 0664u);
}

TEST_F(VekFileDownloadTest, WithoutVekCacheVariableTheEnvironmentStaysUntouched) {
  test_support::ScopedEnv unset("VO_VEK_CACHE", std::nullopt);
  auto n = download_file_via_vek(*repo_, job());
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(written(), body_text());
  EXPECT_EQ(std::getenv("VO_VEK_CACHE"), nullptr);
  EXPECT_EQ(cell_.get(), cache_root_);

  // A hub naming a store that is not a remote service (the in-memory store, a
  // local directory) is refused before anything is made for it.
  const fs::path hub_chosen_dir = tmp_.path() / "hub-chosen";
  for (const std::string& cas_url :
       {std::string("memory://"), "local://" + hub_chosen_dir.string()}) {
    SCOPED_TRACE(cas_url);
    server.route("GET", kTokenPath, [cas_url](const test_support::RecordedRequest&) {
      return test_support::Reply::with_status(
          200,
          nlohmann::json{{"casUrl", cas_url}, {"exp", 4000000000u}, {"accessToken", "cas"}}.dump());
    });
    auto refused = download_file_via_vek(*repo_, job());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().to_string().find("must be an http or https URL"), std::string::npos)
        << refused.error().to_string();
  }
  EXPECT_FALSE(fs::exists(cache_root_ / "memory"));
  EXPECT_FALSE(fs::exists(hub_chosen_dir));
  EXPECT_EQ(std::getenv("VO_VEK_CACHE"), nullptr);
}

TEST_F(VekFileDownloadTest, RefusalsBeforeTheDownloadStarts) {
  struct Case {
    const char* name;
    std::function<void(VekDownload&)> setup;
    std::string error;
    size_t token_requests;
  };
  const Case cases[] = {
      {"offline policy", [this](VekDownload&) { live->set(trevik::NetworkPolicy::Offline); }, "",
       0},
      {"token with a line feed", [](VekDownload& j) { j.token = "a\nb"; },
       "Configuration error: Invalid VO bearer token for vek refresh route: failed to parse "
       "header value",
       0},
      {"plain file", [this](VekDownload&) { resolved_.kind.v = ResolvedTransferKind::Direct{}; },
       "Repository error: download_file_via_vek called for non-Vek file f.bin", 1},
  };
  const ResolvedRemoteFile original = resolved_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live->set(trevik::NetworkPolicy::Full);
    resolved_ = original;
    VekDownload j = job();
    c.setup(j);
    const size_t before = server.request_count(kTokenPath);
    auto n = download_file_via_vek(*repo_, j);
    ASSERT_FALSE(n.ok());
    if (c.error.empty()) {
      EXPECT_NE(n.error().get_if<VantorelError::PolicyRefused>(), nullptr);
    } else {
      EXPECT_EQ(n.error().to_string(), c.error);
    }
    EXPECT_EQ(server.request_count(kTokenPath) - before, c.token_requests);
    EXPECT_FALSE(fs::exists(tmp_.path() / "stage" / "o" / "f.bin"));
  }
}

// A folder on the file's way that a disk out of inodes will not take fails
// the download before any Vek traffic, with the system's error in its text
// and carried beside it: a failure for room, as a plain download's is.
TEST_F(VekFileDownloadTest, AFolderOnTheWayTheDiskWillNotTakeIsAFailureForRoom) {
  const fs::path stage = tmp_.path() / "stage";
  fs::create_directories(stage);
  const std::string why_not =
      test_support::on_private_tmpfs(stage, 1024 * 1024, [&](test_support::PrivateTmpfs& disk) {
        ASSERT_EQ(disk.limit_free_inodes(0), "");
        const size_t before = server.request_count(kTokenPath);
        auto n = download_file_via_vek(*repo_, job());
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().to_string(),
                  "File system error: Failed to create destination directory " +
                      (stage / "o").string() + ": ENOSPC: No space left on device");
        const auto* fs_failure = n.error().get_if<VantorelError::FileSystem>();
        ASSERT_NE(fs_failure, nullptr);
        EXPECT_EQ(fs_failure->cause.value(), ENOSPC);
        EXPECT_TRUE(n.error().is_out_of_space());
        EXPECT_TRUE(n.error().keeps_fetched_files());
        EXPECT_EQ(server.request_count(kTokenPath), before);
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

TEST_F(VekFileDownloadTest, SizesThatDisagreeWithTheMetadataFail) {
  // Stated to the engine: the engine's own check fails the file.
  resolved_.size = body_.size() + 1;
  std::get<ResolvedTransferKind::Vek>(resolved_.kind.v).file_info.file_size = body_.size() + 1;
  auto stated = download_file_via_vek(*repo_, job());
  ASSERT_FALSE(stated.ok());
  EXPECT_EQ(stated.error().to_string(),
            "Repository error: vo-vek failed while downloading o/m/f.bin: File size mismatch: "
            "expected " +
                std::to_string(body_.size() + 1) + " bytes but downloaded " +
                std::to_string(body_.size()) + " bytes");

  // Not stated: the call compares the reported count with the metadata.
  std::get<ResolvedTransferKind::Vek>(resolved_.kind.v).file_info.file_size.reset();
  auto unstated = download_file_via_vek(*repo_, job());
  ASSERT_FALSE(unstated.ok());
  EXPECT_EQ(unstated.error().to_string(),
            "Repository error: vo-vek completed f.bin with " + format_bytes(body_.size()) +
                ", but repository metadata requires " + format_bytes(body_.size() + 1));
  EXPECT_EQ(written(), body_text());
}

// With a partial path, the file is written there and takes its place only
// once whole and of the size the hub lists; a failure leaves nothing at the
// destination, and the partial file to the caller.
TEST_F(VekFileDownloadTest, WithAPartialPathTheFileTakesItsPlaceOnlyOnceWhole) {
  const fs::path dest = tmp_.path() / "stage" / "o" / "f.bin";
  const fs::path partial = tmp_.path() / "stage" / ".partial";
  std::get<ResolvedTransferKind::Vek>(resolved_.kind.v).file_info.file_size.reset();
  const struct {
    const char* label;
    uint64_t listed;
    bool whole;
  } cases[] = {{"the listed size", body_.size(), true},
               {"one byte more listed", body_.size() + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tmp_.path() / "stage");
    resolved_.size = c.listed;
    VekDownload j = job();
    j.partial = partial;
    auto n = download_file_via_vek(*repo_, j);
    ASSERT_EQ(n.ok(), c.whole) << (n.ok() ? "" : n.error().to_string());
    if (c.whole) {
      EXPECT_EQ(written(), body_text());
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
      EXPECT_EQ(fake_hub::read_file(partial), body_text());
    }
  }
}

TEST_F(VekFileDownloadTest, TokenRouteFailureIsMappedAndEndsTheCall) {
  server.route("GET", kTokenPath, [](const test_support::RecordedRequest&) {
    return test_support::Reply::with_status(404, "no such revision");
  });
  auto n = download_file_via_vek(*repo_, job());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().to_string().rfind("Network error: ", 0), 0u) << n.error().to_string();
  EXPECT_EQ(sink_->started(), std::vector<std::string>{"f.bin"});
  EXPECT_TRUE(sink_->completed().empty());
}

// The same file from a CAS reached over HTTP through the remote client, on a
// server of its own that a test can make misbehave.
class VekRemoteCasTest : public VekFileDownloadTest {
 protected:
  void SetUp() override {
    VekFileDownloadTest::SetUp();
    // Two retries after the first attempt, with short back-off; the download's
    // own stall watchdog far away, so that the CAS client's errors end it.
    settings_.retry_attempts = 1;
    settings_.stall_timeout_secs = 600;
  }

  size_t cas_requests(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& r : cas_server_.http().requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }

  test_support::ScopedEnv back_off_{"VO_VEK_CLIENT_RETRY_BASE_DELAY", "10ms"};
};

TEST_F(VekRemoteCasTest, DownloadsThroughTheRemoteClient) {
  auto n = download_file_via_vek(*repo_, job());
  ASSERT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(written(), body_text());
  EXPECT_GE(cas_requests("/v2/reconstructions/"), 1u);
  EXPECT_GE(cas_requests("/objects/"), 1u);
}

// A CAS that never answers, one that stalls half-way through a body and one
// that trickles below the low-speed limit: each request ends at the
// configured read time-out, is retried, and the download ends with a
// retryable network error; once the CAS recovers the next download succeeds.
TEST_F(VekRemoteCasTest, StalledCasRequestsEndTheDownloadWithARetryableError) {
  using test_support::CasFault;
  using test_support::CasRoute;
  constexpr int kEvery = CasFault::kEveryAnswer;
  struct Case {
    const char* name;
    CasRoute route_of_fault;
    CasFault fault;
    std::string_view route;
    std::string cause;
  };
  const Case cases[] = {
      {"the reconstruction query is never answered", CasRoute::kReconstruction,
       CasFault::delay(test_support::HttpTestServer::kMaxWait, kEvery), "/v2/reconstructions/",
       "no data received for 500 ms"},
      // Half-way through the first vorb, whose range answer carries most of it.
      {"term data stalls half-way", CasRoute::kTermData,
       CasFault::stall(cas_.vorbs[0].bytes.size() / 2, kEvery), "/objects/",
       "no data received for 500 ms"},
      {"term data trickles", CasRoute::kTermData,
       CasFault::trickle(0, std::chrono::milliseconds(20), kEvery), "/objects/",
       "Operation too slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test_support::ScopedEnv> read_timeout;
    read_timeout.emplace("VO_VEK_CLIENT_READ_TIMEOUT", "500ms");
    cas_server_.inject(c.route_of_fault, c.fault);
    const size_t before = cas_requests(c.route);
    auto failed = download_file_via_vek(*repo_, job());
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_retryable()) << failed.error().to_string();
    EXPECT_EQ(failed.error().to_string().rfind("Network error: ", 0), 0u)
        << failed.error().to_string();
    EXPECT_NE(failed.error().to_string().find(c.cause), std::string::npos)
        << failed.error().to_string();
    // The first attempt and both retries of at least one request.
    EXPECT_GE(cas_requests(c.route) - before, 3u);

    cas_server_.clear_faults();
    cas_server_.http().release_stalls();
    // The default read time-out for the download that must succeed, which a
    // loaded machine could otherwise miss.
    read_timeout.reset();
    auto recovered = download_file_via_vek(*repo_, job());
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_EQ(written(), body_text());
  }
}

// A storage that answers a failing status worth asking again (a 5xx, a 429)
// past the client's retries: the download fails with the storage client's
// own text, and the failure carries what it met (the status) beside it, so
// that it is a transient one, which keeps what the model's download fetched.
// Once the storage answers, the next download succeeds.
TEST_F(VekRemoteCasTest, FailingAnswersOfTheStoragePastItsRetriesAreTransient) {
  using test_support::CasFault;
  using test_support::CasRoute;
  constexpr int kEvery = CasFault::kEveryAnswer;
  struct Case {
    const char* name;
    CasRoute route;
    int status;
    std::string_view path;
    std::string text;
  };
  const Case cases[] = {
      {"reconstruction 503", CasRoute::kReconstruction, 503, "/v2/reconstructions/",
       "HTTP status server error (503 Service Unavailable)"},
      {"reconstruction 500", CasRoute::kReconstruction, 500, "/v2/reconstructions/",
       "HTTP status server error (500 Internal Server Error)"},
      {"reconstruction 429", CasRoute::kReconstruction, 429, "/v2/reconstructions/",
       "(429 Too Many Requests)"},
      {"term data 503", CasRoute::kTermData, 503, "/objects/",
       "HTTP status server error (503 Service Unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cas_server_.clear_faults();
    cas_server_.inject(c.route, CasFault::status_code(c.status, "0", kEvery));
    const size_t before = cas_requests(c.path);
    auto failed = download_file_via_vek(*repo_, job());
    ASSERT_FALSE(failed.ok());
    const VantorelError& error = failed.error();
    EXPECT_EQ(
        error.to_string().rfind("Repository error: vo-vek failed while downloading o/m/f.bin: ", 0),
        0u)
        << error.to_string();
    EXPECT_NE(error.to_string().find(c.text), std::string::npos) << error.to_string();
    EXPECT_GE(cas_requests(c.path) - before, 2u) << "the storage client did not retry";
    const auto* repository = error.get_if<VantorelError::RepositoryError>();
    ASSERT_NE(repository, nullptr);
    EXPECT_EQ(repository->transient, (TransferFault{TransferFault::Kind::kStatus, c.status}));
    EXPECT_TRUE(error.is_retryable());
    EXPECT_TRUE(error.keeps_fetched_files());
  }
  cas_server_.clear_faults();
  auto recovered = download_file_via_vek(*repo_, job());
  ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
  EXPECT_EQ(written(), body_text());
}

// A stop ends the download at once, whatever it waits for: the hub's token
// route, the CAS's reconstruction query, term data that stall. A stop the
// sink asked for answers its reason; the hub and the CAS would have held on
// far longer.
TEST_F(VekRemoteCasTest, AStopEndsTheDownloadWhateverItWaitsFor) {
  using test_support::CasFault;
  using test_support::CasRoute;
  constexpr int kEvery = CasFault::kEveryAnswer;
  struct Case {
    const char* name;
    std::function<void()> hold;
    std::function<size_t()> asked;  // requests of what is held
  };
  // The token route as the fixture serves it, or holding its answer.
  const auto serve_token_route = [this](std::chrono::milliseconds delay) {
    server.route(
        "GET", kTokenPath,
        [endpoint = cas_server_.endpoint(), delay](const test_support::RecordedRequest&) {
          test_support::Reply r = test_support::Reply::with_status(
              200,
              nlohmann::json{{"casUrl", endpoint}, {"exp", 4000000000u}, {"accessToken", "cas"}}
                  .dump());
          r.delay = delay;
          return r;
        });
  };
  const Case cases[] = {
      {"the token route is never answered",
       [&] { serve_token_route(test_support::HttpTestServer::kMaxWait); },
       [&] { return server.request_count(kTokenPath); }},
      {"the reconstruction query is never answered",
       [&] {
         cas_server_.inject(CasRoute::kReconstruction,
                            CasFault::delay(test_support::HttpTestServer::kMaxWait, kEvery));
       },
       [&] { return cas_requests("/v2/reconstructions/"); }},
      {"term data stall",
       [&] { cas_server_.inject(CasRoute::kTermData, CasFault::stall(0, kEvery)); },
       [&] { return cas_requests("/objects/"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.asked();
    c.hold();
    std::stop_source stop;
    sink_->cancel_hook = [&stop]() -> std::optional<std::string> {
      if (stop.stop_requested()) return "download cancelled by user";
      return std::nullopt;
    };
    std::future<common::Result<uint64_t, VantorelError>> running = std::async(
        std::launch::async, [&] { return download_file_via_vek(*repo_, job(), stop.get_token()); });
    ASSERT_TRUE(test_support::eventually([&] { return c.asked() > before; }));
    stop.request_stop();
    ASSERT_EQ(running.wait_for(test_support::HttpTestServer::kMaxWait / 2),
              std::future_status::ready)
        << "the download did not end on its stop";
    auto stopped = running.get();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().to_string(),
              "Failed to download model 'vo:o/m': download cancelled by user");

    sink_->cancel_hook = nullptr;
    serve_token_route(std::chrono::milliseconds(0));
    cas_server_.clear_faults();
    cas_server_.http().release_stalls();
    server.release_stalls();
  }
}

// Configuration values that once made a download wait for ever, spin or hold
// the process: each is refused with its field named, or raised to the smallest
// value that works, and the download ends.
TEST_F(VekRemoteCasTest, BadConfigurationValuesAreRefusedOrRaisedAndNeverHang) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Env env;
    uint64_t max_concurrent_downloads;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"a download budget of zero",
       {{"VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_SIZE", "0"},
        {"VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_PERFILE_SIZE", "0"},
        {"VO_VEK_RECONSTRUCTION_DOWNLOAD_BUFFER_LIMIT", "0"}},
       3,
       ""},
      {"no file-download concurrency",
       {},
       0,
       "Configuration error: Failed to build vo-vek runtime configuration: Failed to parse value "
       "'0' for field 'max_concurrent_file_downloads'"},
      {"a read time-out of zero", {{"VO_VEK_CLIENT_READ_TIMEOUT", "0"}}, 3, ""},
      {"heartbeats without pause",
       {{"DO_NOT_TRACK", std::nullopt},
        {"VO_VEK_TELEMETRY_HEARTBEAT_AFTER", "1ms"},
        {"VO_VEK_TELEMETRY_HEARTBEAT_INTERVAL", "0"}},
       3,
       ""},
      {"a monitor sampling once an hour",
       {{"VO_VEK_SYSTEM_MONITOR_ENABLED", "true"}, {"VO_VEK_SYSTEM_MONITOR_SAMPLE_INTERVAL", "1h"}},
       3,
       ""},
      {"a monitor sampling without pause",
       {{"VO_VEK_SYSTEM_MONITOR_ENABLED", "true"},
        {"VO_VEK_SYSTEM_MONITOR_SAMPLE_INTERVAL", "0"},
        {"VO_VEK_SYSTEM_MONITOR_LOG_PATH", (tmp_.path() / "usage.jsonl").string()}},
       3,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
    }
    settings_.max_concurrent_downloads = c.max_concurrent_downloads;
    std::filesystem::remove(tmp_.path() / "stage" / "o" / "f.bin");
    const size_t posts_before = cas_requests("/v1/telemetry");
    auto run =
        std::async(std::launch::async, [this] { return download_file_via_vek(*repo_, job()); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "hangs";
    auto n = run.get();
    if (c.error.empty()) {
      ASSERT_TRUE(n.ok()) << n.error().to_string();
      EXPECT_EQ(written(), body_text());
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().to_string(), c.error);
    }
    // At most the first heartbeat and the download's summary.
    EXPECT_LE(cas_requests("/v1/telemetry") - posts_before, 2u);
  }
}

TEST_F(VekRemoteCasTest, WatchersEndAWaitingDownload) {
  // The CAS never answers the reconstruction query (within its read time-out of
  // 300 s): the download waits until the call gives up on it.
  cas_server_.inject(test_support::CasRoute::kReconstruction,
                     test_support::CasFault::delay(test_support::HttpTestServer::kMaxWait,
                                                   test_support::CasFault::kEveryAnswer));
  struct Case {
    const char* name;
    uint64_t stall_secs;
    // Run on each should_cancel.
    std::function<std::optional<std::string>(int call)> hook;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled through the sink", 300,
       [](int call) -> std::optional<std::string> {
         if (call < 3) return std::nullopt;
         return "download cancelled by user";
       },
       "Failed to download model 'vo:o/m': download cancelled by user"},
      {"stalled", 0, nullptr,
       "Network error: vo-vek download of f.bin stalled for 0s without receiving new bytes"},
      {"a timeout too large for the clock never stalls", UINT64_MAX,
       [](int call) -> std::optional<std::string> {
         if (call < 3) return std::nullopt;
         return "waited long enough";
       },
       "Failed to download model 'vo:o/m': waited long enough"},
      {"network policy turned offline", 300,
       [this](int) -> std::optional<std::string> {
         live->set(trevik::NetworkPolicy::Offline);
         return std::nullopt;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live->set(trevik::NetworkPolicy::Full);
    settings_.stall_timeout_secs = c.stall_secs;
    auto calls = std::make_shared<std::atomic<int>>(0);
    sink_->cancel_hook = [&c, calls]() -> std::optional<std::string> {
      const int call = ++*calls;
      return c.hook ? c.hook(call) : std::nullopt;
    };
    auto n = download_file_via_vek(*repo_, job());
    ASSERT_FALSE(n.ok());
    if (c.error.empty()) {
      EXPECT_NE(n.error().get_if<VantorelError::PolicyRefused>(), nullptr) << n.error().to_string();
    } else {
      EXPECT_EQ(n.error().to_string(), c.error);
    }
    EXPECT_TRUE(sink_->completed().empty());
  }
}

TEST_F(VekRemoteCasTest, DownloadWithoutBytesWarnsEachWindow) {
  cas_server_.inject(test_support::CasRoute::kReconstruction,
                     test_support::CasFault::delay(test_support::HttpTestServer::kMaxWait,
                                                   test_support::CasFault::kEveryAnswer));
  auto calls = std::make_shared<std::atomic<int>>(0);
  sink_->cancel_hook = [calls]() -> std::optional<std::string> {
    if (++*calls < 3) return std::nullopt;
    return "enough";
  };
  VekDownload j = job();
  j.no_progress_window = std::chrono::milliseconds(0);
  auto n = download_file_via_vek(*repo_, j);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().to_string(), "Failed to download model 'vo:o/m': enough");
  const std::string warning =
      "vo-vek download for f.bin has made no byte progress for 2m 0s: file " + format_bytes(0) +
      " / " + format_bytes(body_.size()) + " (0.0%), segment 1/1, overall " + format_bytes(0) +
      " at " + format_bytes(0) + "/s";
  // One warning per tick before the third, which cancels first.
  EXPECT_EQ(sink_->messages("warn"), (std::vector<std::string>{warning, warning}));
  EXPECT_EQ(sink_->progress().size(), 2u);
}

TEST(VekCacheRoot, OneRootPerCellAndNoForeignOverride) {
  test_support::TempDir tmp{"vek-cache-root"};
  const fs::path root = tmp.path() / ".vo-vek-cache";
  {
    test_support::ScopedEnv env("VO_VEK_CACHE", std::nullopt);
    VekCacheRootCell cell;
    ASSERT_TRUE(ensure_vek_cache_root(root, cell).ok());
    // Other threads read the environment at any time: it is never written.
    EXPECT_EQ(std::getenv("VO_VEK_CACHE"), nullptr);
    // The same root again, written with a trailing separator.
    EXPECT_TRUE(ensure_vek_cache_root(root.string() + "/", cell).ok());
    auto other = ensure_vek_cache_root(tmp.path() / "other", cell);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().to_string(),
              "Configuration error: vo-vek cache root already initialized at " + root.string() +
                  " but this download requires " + (tmp.path() / "other").string() +
                  ". A single vantorel process must use one cache root.");
  }
  {
    test_support::ScopedEnv env("VO_VEK_CACHE", root.string() + "/");
    VekCacheRootCell cell;
    EXPECT_TRUE(ensure_vek_cache_root(root, cell).ok());
  }
  {
    test_support::ScopedEnv env("VO_VEK_CACHE", "/elsewhere");
    VekCacheRootCell cell;
    auto foreign = ensure_vek_cache_root(root, cell);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().to_string(),
              "Configuration error: VO_VEK_CACHE is already set to /elsewhere but vantorel "
              "requires " +
                  root.string() + ". External vo-vek cache overrides are unsupported.");
  }
}

// VO_VEK_CACHE is accepted when it leads to the root's folder, whichever way it
// is written, and refused with the same text when it leads anywhere else. The
// root is reached through a link to the cache folder, as a VANTOREL_CACHE_DIR
// naming a link makes it; each case is judged before the folder is made and
// after.
TEST(VekCacheRoot, AVariableLeadingToTheRootsFolderByAnyPathIsAccepted) {
  test_support::TempDir tmp{"vek-cache-var"};
  const fs::path cache = tmp.path() / "cache";
  const fs::path link = tmp.path() / "link";
  const fs::path root = link / ".vo-vek-cache";
  const fs::path real = cache / ".vo-vek-cache";
  fs::create_directories(cache / "sub");
  fs::create_directories(tmp.path() / "other" / "deep");
  fs::create_directories(tmp.path() / "away");
  fs::create_directory_symlink(cache, link);
  // A link elsewhere into the cache, and a link in the cache to elsewhere:
  // the link is followed before the "..".
  fs::create_directory_symlink(cache / "sub", tmp.path() / "away" / "into-cache");
  fs::create_directory_symlink(tmp.path() / "other" / "deep", cache / "out");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  std::ofstream(cache / "file").put('x');
  const fs::path cwd = fs::current_path();

  struct Case {
    std::string name;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"the root as written", root.string(), true},
      {"a trailing separator", root.string() + "/", true},
      {"a doubled separator", link.string() + "//.vo-vek-cache", true},
      {"the real folder behind the link", real.string(), true},
      {"relative to the working directory", fs::relative(real, cwd).string(), true},
      {"a folder of the cache and ..", (cache / "sub" / ".." / ".vo-vek-cache").string(), true},
      {"a link into the cache and ..",
       (tmp.path() / "away" / "into-cache" / ".." / ".vo-vek-cache").string(), true},
      {"the link and ..", (link / ".." / "cache" / ".vo-vek-cache").string(), true},
      {"another folder", (tmp.path() / "other" / ".vo-vek-cache").string(), false},
      {"the cache folder", cache.string(), false},
      {"a folder in the root", (real / "sub").string(), false},
      {"a link out of the cache and ..", (cache / "out" / ".." / ".vo-vek-cache").string(), false},
      {"through a folder that is not there",
       (tmp.path() / "missing" / ".." / "cache" / ".vo-vek-cache").string(), false},
      {"through a link to nowhere",
       (tmp.path() / "dangling" / ".." / "cache" / ".vo-vek-cache").string(), false},
      {"through a file", (cache / "file" / ".." / ".vo-vek-cache").string(), false},
      {"the link's folder and ..", (link / ".." / ".vo-vek-cache").string(), false},
      {"empty", "", false},
  };
  for (const bool made : {false, true}) {
    if (made) fs::create_directory(real);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (made ? ", the folder made" : ", the folder not made yet") + ": " +
                   c.value);
      test_support::ScopedEnv env("VO_VEK_CACHE", c.value);
      VekCacheRootCell cell;
      auto ensured = ensure_vek_cache_root(root, cell);
      if (c.accepted) {
        EXPECT_TRUE(ensured.ok()) << ensured.error().to_string();
      } else {
        ASSERT_FALSE(ensured.ok());
        EXPECT_EQ(ensured.error().to_string(),
                  "Configuration error: VO_VEK_CACHE is already set to " + c.value +
                      " but vantorel requires " + root.string() +
                      ". External vo-vek cache overrides are unsupported.");
      }
      EXPECT_EQ(fs::exists(real), made);
    }
  }

  // A root folder that is itself a link to a folder elsewhere: the folder it
  // leads to is the root's.
  fs::remove(real);
  fs::create_directory(tmp.path() / "store");
  fs::create_directory_symlink(tmp.path() / "store", real);
  for (const fs::path& value : {tmp.path() / "store", real}) {
    SCOPED_TRACE(value);
    test_support::ScopedEnv env("VO_VEK_CACHE", value.string());
    VekCacheRootCell cell;
    auto ensured = ensure_vek_cache_root(root, cell);
    EXPECT_TRUE(ensured.ok()) << ensured.error().to_string();
  }
}

TEST(VekRefreshHeaders, TokenThenConfiguredHeadersReplacingByName) {
  auto headers = build_vo_refresh_headers("tok", {{"Authorization", "Basic x"}, {"x-extra", "1"}});
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(headers->count("authorization"), 1u);
  EXPECT_EQ(headers->get("authorization"), "Basic x");
  EXPECT_EQ(headers->get("x-extra"), "1");

  auto bad_name = build_vo_refresh_headers(std::nullopt, {{"bad name", "v"}});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().to_string(),
            "Configuration error: Invalid configured Vezivir Orur header name 'bad name' for vek "
            "refresh route: invalid HTTP header name");
  auto bad_value = build_vo_refresh_headers(std::nullopt, {{"x", "a\x7f"}});
  ASSERT_FALSE(bad_value.ok());
  EXPECT_EQ(bad_value.error().to_string(),
            "Configuration error: Invalid configured Vezivir Orur header value for 'x': failed "
            "to parse header value");
  EXPECT_TRUE(build_vo_refresh_headers("with\ttab", {}).ok());
}

TEST(VekSessionConfig, DownloadSettingsOverrideTheDefaults) {
  DownloadConfig settings;
  settings.max_concurrent_downloads = 5;
  settings.retry_attempts = 7;
  auto config = build_vek_session_config(settings);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->data.max_concurrent_file_downloads, 5u);
  EXPECT_EQ(config->client.retry_max_attempts, 8u);
  EXPECT_EQ(config->data.progress_update_interval.secs, 1u);
}

TEST(VekErrorMapping, EveryKindBecomesTheRepositoryError) {
  using vek::data::VekError;
  using K = VekError::Kind;
  struct Case {
    VekError error;
    bool token;
    std::string text;
  };
  const Case cases[] = {
      {VekError::keyboard_interrupt(), false,
       "Failed to download model 'o/m': vo-vek download interrupted by keyboard interrupt"},
      {VekError(K::kUserCancelled, "x cancelled by user"), false,
       "Failed to download model 'o/m': x cancelled by user"},
      {VekError(K::kTaskError, "boom"), false,
       "Repository error: vo-vek failed while downloading o/m/f: boom"},
      {VekError::already_completed(), false,
       "Repository error: vo-vek reported an already-completed task unexpectedly for o/m/f"},
      {VekError::invalid_task_id(vek::utils::UniqueId(7)), false,
       "Repository error: vo-vek returned invalid task id 7 while downloading o/m/f"},
      {VekError(K::kNetwork, "down"), false, "Network error: down"},
      {VekError(K::kTimeout, "slow"), false, "Network error: slow"},
      {VekError(K::kIo, "disk"), false, "File system error: disk"},
      {VekError(K::kDataIntegrity, "bad"), false,
       "Repository error: vo-vek reported data-integrity failure while downloading o/m/f: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(map_vek_error(c.error, "o/m", "f", c.token).to_string(), c.text);
  }
  const VekError server(K::kServerError, "500");
  EXPECT_EQ(map_vek_error(server, "o/m", "f", false).to_string(),
            "Repository error: vo-vek returned an unhandled error variant while downloading "
            "o/m/f: " +
                server.to_string());
  EXPECT_TRUE(map_vek_error(server, "o/m", "f", false).is_retryable());
  const VekError auth(K::kAuthentication, "denied");
  EXPECT_NE(map_vek_error(auth, "o/m", "f", true).get_if<VantorelError::AccessForbidden>(),
            nullptr);
  EXPECT_NE(map_vek_error(auth, "o/m", "f", false).get_if<VantorelError::AuthenticationRequired>(),
            nullptr);
  EXPECT_NE(map_vek_error(VekError(K::kNotFound, "gone"), "o/m", "f", false)
                .get_if<VantorelError::ModelNotFound>(),
            nullptr);
}

// A Vek write that finds the disk or the quota full is a failure for lack of
// room (the download keeps what it fetched); its text is the Vek text as it is.
TEST(VekErrorMapping, AFullDiskIsToldByTheSystemErrorTheTextEndsWith) {
  using vek::data::VekError;
  using K = VekError::Kind;
  const std::string full = vek::core::IoError::from_errno(ENOSPC, "Failed to write /s/f").message;
  const std::string quota = vek::core::IoError::from_errno(EDQUOT).message;
  const std::string denied = vek::core::IoError::from_errno(EACCES).message;
  const struct {
    std::string text;
    bool out_of_space;
  } cases[] = {
      {full, true},
      {quota, true},
      {denied, false},
      {"No space left on device", false},
      {full + " and more", false},
      {"(os error 280)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const VantorelError mapped = map_vek_error(VekError(K::kIo, c.text), "o/m", "f", false);
    EXPECT_EQ(mapped.to_string(), "File system error: " + c.text);
    EXPECT_EQ(mapped.is_out_of_space(), c.out_of_space);
  }
}

// The engine fails the task whose write found the disk or the quota full, with
// the reconstruction's I/O error as its text: whatever kind carries it, such a
// failure is one for lack of room, its text unchanged. Every other failure
// keeps its class.
TEST(VekErrorMapping, AFullDiskIsForLackOfRoomWhateverKindCarriesIt) {
  using vek::data::VekError;
  using K = VekError::Kind;
  using vek::core::IoError;
  // The text the engine gives a task whose reconstruction failed so.
  const auto rebuild_failed = [](int err) {
    return vek::data::DataError(vek::data::FileReconstructionError(IoError::from_errno(err)))
        .to_string();
  };
  const std::string full = rebuild_failed(ENOSPC);
  const std::string quota = rebuild_failed(EDQUOT);
  ASSERT_EQ(full, "File reconstruction error: IO Error: No space left on device (os error 28)");
  ASSERT_EQ(quota, "File reconstruction error: IO Error: Disk quota exceeded (os error 122)");
  const std::string failed = "Repository error: vo-vek failed while downloading o/m/f: ";
  const struct {
    const char* name;
    VekError error;
    std::string text;
    bool out_of_space;
    bool retryable;
    // A write the cache refused (full, or not the user's to write) keeps the
    // stage as a transient failure does.
    bool keeps_fetched_files;
  } cases[] = {
      {"task error, disk full", VekError(K::kTaskError, full), failed + full, true, false, true},
      {"task error, quota full", VekError(K::kTaskError, quota), failed + quota, true, false, true},
      {"previous task error, disk full", VekError(K::kPreviousTaskError, full), failed + full, true,
       false, true},
      {"internal error, quota full", VekError(K::kInternal, quota), failed + quota, true, false,
       true},
      {"reconstruction I/O error, quota full",
       VekError::from_file_reconstruction_error_ref(
           vek::data::FileReconstructionError(IoError::from_errno(EDQUOT))),
       "File system error: IO Error: Disk quota exceeded (os error 122)", true, false, true},
      {"task error, permission denied", VekError(K::kTaskError, rebuild_failed(EACCES)),
       failed + rebuild_failed(EACCES), false, false, true},
      {"task error without a system error", VekError(K::kTaskError, "boom"), failed + "boom", false,
       false, false},
      {"task error naming the disk full mid-text", VekError(K::kTaskError, full + " and more"),
       failed + full + " and more", false, false, false},
      {"data-integrity error", VekError(K::kDataIntegrity, full),
       "Repository error: vo-vek reported data-integrity failure while downloading o/m/f: " + full,
       false, false, false},
      {"network error", VekError(K::kNetwork, full), "Network error: " + full, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VantorelError mapped = map_vek_error(c.error, "o/m", "f", false);
    EXPECT_EQ(mapped.to_string(), c.text);
    EXPECT_EQ(mapped.is_out_of_space(), c.out_of_space);
    EXPECT_EQ(mapped.is_retryable(), c.retryable);
    EXPECT_EQ(mapped.keeps_fetched_files(), c.keeps_fetched_files);
  }
}

// What a Vek failure met rides beside its text: a task error whose transfer
// met a failing answer worth asking again (a 5xx, a 429), the storage out of
// reach or a time-out is a transient failure, as a plain download's 503 is,
// its text unchanged; a task error that met anything else is not.
TEST(VekErrorMapping, ATransferThatMayPassIsTransientWhateverKindReportsIt) {
  using vek::data::VekError;
  using K = VekError::Kind;
  using F = TransferFault::Kind;
  const std::string text =
      "File reconstruction error: CAS Client Error: Request error: HTTP status server error (503 "
      "Service Unavailable), domain: http://127.0.0.1:1/v2/reconstructions/ab";
  const std::string failed = "Repository error: vo-vek failed while downloading o/m/f: " + text;
  const struct {
    const char* name;
    VekError error;
    std::string shown;
    std::optional<TransferFault> transient;
  } cases[] = {
      {"task error of a 503",
       VekError::reported_as(K::kTaskError, text,
                             VekError(K::kServerError, "503").with_http_status(503)),
       failed, TransferFault{F::kStatus, 503}},
      {"task error of a 429",
       VekError::reported_as(K::kTaskError, text,
                             VekError(K::kRateLimited, "429").with_http_status(429)),
       failed, TransferFault{F::kStatus, 429}},
      {"previous task error of a 502",
       VekError::reported_as(K::kPreviousTaskError, text,
                             VekError(K::kServerError, "502").with_http_status(502)),
       failed, TransferFault{F::kStatus, 502}},
      {"task error of the storage out of reach",
       VekError::reported_as(K::kTaskError, text, VekError(K::kNetwork, "refused")), failed,
       TransferFault{F::kUnreachable, std::nullopt}},
      {"task error of a time-out",
       VekError::reported_as(K::kTaskError, text, VekError(K::kTimeout, "slow")), failed,
       TransferFault{F::kTimeout, std::nullopt}},
      {"task error of a configuration error",
       VekError::reported_as(K::kTaskError, text, VekError(K::kConfiguration, "bad")), failed,
       std::nullopt},
      {"task error of a data-integrity error",
       VekError::reported_as(K::kTaskError, text, VekError(K::kDataIntegrity, "bad")), failed,
       std::nullopt},
      {"task error with the text alone", VekError(K::kTaskError, text), failed, std::nullopt},
      {"rate limited", VekError(K::kRateLimited, "slow down").with_http_status(429),
       "Repository error: vo-vek returned an unhandled error variant while downloading o/m/f: "
       "Rate limited: slow down",
       TransferFault{F::kStatus, 429}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VantorelError mapped = map_vek_error(c.error, "o/m", "f", false);
    EXPECT_EQ(mapped.to_string(), c.shown);
    const auto* repository = mapped.get_if<VantorelError::RepositoryError>();
    ASSERT_NE(repository, nullptr);
    EXPECT_EQ(repository->transient, c.transient);
    EXPECT_EQ(mapped.is_retryable(), c.transient.has_value());
    EXPECT_EQ(mapped.keeps_fetched_files(), c.transient.has_value());
  }
}

TEST(VekDurationText, HoursMinutesSeconds) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0s"},          {59, "59s"},
                                                    {60, "1m 0s"},      {300, "5m 0s"},
                                                    {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(vek_duration_text(secs), text);
}

}  // namespace
}  // namespace cartridge
