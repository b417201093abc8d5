// The plain HTTP file download: resume, stalls, verification and what each
// failure leaves on disk, against a local server.
#include "cartridge/repository/vezivirorur/direct_download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "platform/fs_space.h"
#include "support/download_test_sink.h"
#include "support/file_mode.h"
#include "support/http_test_server.h"
#include "support/named_pipe.h"
#include "support/private_tmpfs.h"
#include "support/raw_http_responder.h"
#include "support/refused_writes.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

using namespace std::chrono_literals;
using test_support::HttpTestServer;
using test_support::Reply;

constexpr char kPath[] = "/o/m/resolve/rev1/dir/f.bin";

std::string make_body() {
  std::string body;
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>('a' + (i * 7) % 26));
  return body;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Reply ranged(std::string body) {
  Reply r = Reply::with_status(200, std::move(body));
  r.serve_ranges = true;
  return r;
}

class DirectDownloadTest : public ::testing::Test {
 protected:
  std::shared_ptr<trevik::LivePolicy> live = std::make_shared<trevik::LivePolicy>();
  HttpTestServer server;
  test_support::TempDir dir{"direct-download"};
  const std::string body = make_body();
  std::filesystem::path local = dir.path() / "staging" / "dir" / "f.bin";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  DownloadConfig config;
  ResolvedRemoteFile resolved;
  std::mutex waits_mu;
  std::vector<std::chrono::milliseconds> waits;
  bool sleep_answer = true;
  DirectDownloadHooks hooks;

  void SetUp() override {
    live->set(trevik::NetworkPolicy::Full);
    resolved.kind.v = ResolvedTransferKind::Direct{std::nullopt};
    resolved.revision = "rev1";
    resolved.size = body.size();
    resolved.expected_sha256 = common::sha256_hex(body);
    hooks.sleep = [this](std::chrono::milliseconds wait, std::stop_token) {
      std::lock_guard lock(waits_mu);
      waits.push_back(wait);
      return sleep_answer;
    };
    // Long enough that a slow machine never fakes a stall; stall tests shorten it.
    hooks.stall_window = 10s;
  }

  std::unique_ptr<VezivirOrurRepository> make(std::optional<std::string> base = std::nullopt) {
    test_support::ScopedEnv endpoint("VO_ENDPOINT", base ? *base : server.base_url());
    net_retry::RetryHooks retry{[](std::chrono::milliseconds, std::stop_token) { return true; },
                                [](uint64_t max) { return max; }, [](std::string_view) {}};
    return std::make_unique<VezivirOrurRepository>(
        VezivirOrurRepository::create(trevik::NetworkAccess(live), retry));
  }

  DirectDownload job() {
    DirectDownload j;
    j.model = "o/m";
    j.file = "dir/f.bin";
    j.local_path = local;
    j.config = &config;
    j.resolved = &resolved;
    j.total_bytes = 3000;
    j.bytes_before = 500;
    j.file_count = 3;
    j.file_index = 1;
    j.sink = sink;
    return j;
  }

  common::Result<uint64_t, VantorelError> run(std::optional<std::string> base = std::nullopt,
                                              std::stop_token stop = {}) {
    auto repo = make(base);
    return download_file_via_direct_http(*repo, job(), stop, hooks);
  }

  std::vector<std::optional<std::string>> ranges_sent() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests()) out.push_back(r.header("range"));
    return out;
  }
};

TEST_F(DirectDownloadTest, DownloadsFromByteZeroAndReportsProgress) {
  server.script("GET", kPath, {ranged(body)});
  // The listed hash may carry a prefix and upper-case hex.
  std::string upper = common::sha256_hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  resolved.expected_sha256 = "sha256:" + upper;

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, 1000u);
  EXPECT_EQ(read_all(local), body);
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{std::nullopt}));

  EXPECT_EQ(sink->started(), std::vector<std::string>{"dir/f.bin"});
  EXPECT_EQ(sink->completed(),
            (std::vector<std::pair<std::string, uint64_t>>{{"dir/f.bin", 1000}}));
  EXPECT_EQ(sink->messages("info"),
            std::vector<std::string>{"starting direct Roz download for dir/f.bin: revision=rev1 "
                                     "expected-size=1000 B destination=" +
                                     local.string() + " location=<none>"});
  auto progress = sink->progress();
  ASSERT_FALSE(progress.empty());
  uint64_t previous = 0;
  for (const ProgressInfo& p : progress) {
    EXPECT_GT(p.current_file_downloaded_bytes, previous);
    previous = p.current_file_downloaded_bytes;
  }
  const ProgressInfo& last = progress.back();
  EXPECT_EQ(last.current_file_downloaded_bytes, 1000u);
  EXPECT_EQ(last.downloaded_bytes, 1500u);  // bytes of earlier files included
  EXPECT_EQ(last.current_file_bytes, 1000u);
  EXPECT_EQ(last.segment_end, 999u);
  EXPECT_EQ(last.current_file_index, 1u);
  EXPECT_EQ(last.total_files, 3u);
  EXPECT_DOUBLE_EQ(last.overall_progress, 0.5);
}

// A download into a stage another user began (a member's stopped download,
// taken up by another member) makes the file, and the folders on the way to
// it, as open as that user made the stage, whatever this user's umask; a
// partial file of this user's own there takes the same modes as it goes on.
// Giving the stage to another user takes root.
TEST_F(DirectDownloadTest, WhatItMakesInAnotherUsersStageTakesTheStagesModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  const std::filesystem::path stage = dir.path() / "staging";
  ASSERT_TRUE(std::filesystem::create_directories(stage));
  ASSERT_EQ(::chmod(stage.c_str(), 02775), 0);
  ASSERT_EQ(::chown(stage.c_str(), 47141, static_cast<gid_t>(-1)), 0);
  const test_support::ScopedUmask mask(077);
  auto repo = make();

  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "a partial file of this user's goes on" : "the file is made");
    std::filesystem::remove_all(stage / "dir");
    if (partial) {
      write_file(local, body.substr(0, 400));
      ASSERT_EQ(::chmod(local.c_str(), 0600), 0);
    }
    server.script("GET", kPath, {ranged(body)});
    DirectDownload j = job();
    j.inherited_modes = platform::modes_inherited_in(stage.native());
    ASSERT_TRUE(j.inherited_modes);
    auto r = download_file_via_direct_http(*repo, j, {}, hooks);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_all(local), body);
    EXPECT_EQ(test_support::mode_of(local), 0664u);
    EXPECT_EQ(test_support::mode_of(stage / "dir"), partial ? 02700u : 02775u)
        << "a folder this user made before is left as it is; one made now takes the modes";
  }
  EXPECT_EQ(test_support::mode_of(stage), 02775u);
}

TEST_F(DirectDownloadTest, ResumesAPartialFileWithARangeRequest) {
  server.script("GET", kPath, {ranged(body)});
  write_all(local, body.substr(0, 100));

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The hash covers the resumed prefix as well as the appended bytes.
  EXPECT_EQ(read_all(local), body);
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{"bytes=100-"}));
  auto info = sink->messages("info");
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1], "resuming direct download of dir/f.bin from 100 B of 1000 B (attempt 1)");
  // The resumed bytes are part of the download from the first report on, but
  // never of the speed: 500 bytes of earlier files and 100 resumed ones stood
  // on disk before the transfer began.
  const std::vector<ProgressInfo> progress = sink->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front().downloaded_bytes, 600u);
  EXPECT_EQ(progress.front().measure_base_bytes, 600u);
  const ProgressInfo& last = progress.back();
  EXPECT_EQ(last.current_file_downloaded_bytes, 1000u);
  EXPECT_EQ(last.downloaded_bytes, 1500u);
  EXPECT_DOUBLE_EQ(last.overall_progress, 0.5);
}

TEST_F(DirectDownloadTest, AServerIgnoringTheRangeRestartsTheFileFromByteZero) {
  server.script("GET", kPath, {Reply::with_status(200, body)});
  // The stale prefix is overwritten, not kept in front of the whole body.
  write_all(local, std::string(100, 'Z'));

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_all(local), body);
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{"bytes=100-"}));
  EXPECT_EQ(sink->messages("warn"),
            std::vector<std::string>{
                "server ignored the Range request for dir/f.bin — restarting from byte 0"});
  // The stale prefix counted while it stood, and no longer once it was dropped.
  EXPECT_EQ(sink->progress().back().downloaded_bytes, 1500u);
}

TEST_F(DirectDownloadTest, MisRangedResumesNeverTouchThePartialFile) {
  using test_support::RawStep;
  const std::string blanks(34, ' ');
  auto partial = [](std::string content_range) {
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    return RawStep{head + "\r\nXXXXX"};
  };
  struct Case {
    const char* label;
    std::string content_range;
    std::string error;
  } cases[] = {
      {"starts at 0", "bytes 0-4/1000",
       "Network error: Resume of dir/f.bin requested bytes 100- but the server's 206" + blanks +
           "Content-Range starts at Some(0) — refusing to append a" + blanks + "mis-ranged body"},
      {"no content-range", "",
       "Network error: Resume of dir/f.bin requested bytes 100- but the server's 206" + blanks +
           "Content-Range starts at None — refusing to append a" + blanks + "mis-ranged body"},
      {"another version of the file", "bytes 100-104/2000",
       "Repository error: Resume of dir/f.bin found the server's file at 2.0 KB but repository "
       "metadata requires 1000 B — refusing to append to a partial file of another version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_all(local, body.substr(0, 100));
    test_support::RawHttpResponder responder({partial(c.content_range)});
    auto r = run(responder.base_url());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(read_all(local), body.substr(0, 100));
    ASSERT_EQ(responder.request_heads().size(), 1u);
    EXPECT_NE(responder.request_heads()[0].find("\r\nRange: bytes=100-\r\n"), std::string::npos);
  }
}

TEST_F(DirectDownloadTest, AFileLongerThanExpectedIsReplaced) {
  server.script("GET", kPath, {ranged(body)});
  write_all(local, body + "extra");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_all(local), body);
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(DirectDownloadTest, AStallIsRetriedWithARangeResume) {
  hooks.stall_window = 1s;
  Reply stalling = ranged(body);
  stalling.stall_after = 300;
  server.script("GET", kPath, {stalling, ranged(body)});

  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_all(local), body);
  EXPECT_EQ(ranges_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=300-"}));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{2s});
  // Two clocks watch the stall, the body read's and the transfer's own; both
  // tell a stall, whichever comes first.
  EXPECT_THAT(
      sink->messages("warn"),
      ::testing::ElementsAre(
          "direct download of dir/f.bin interrupted at 300 B of 1000 B (stalled for 1s "
          "without receiving new bytes); retrying with a Range resume in 2s (attempt 2/5)"));
  server.release_stalls();
}

TEST_F(DirectDownloadTest, GivesUpAfterFiveAttemptsAndKeepsThePartialFile) {
  hooks.stall_window = 1s;
  Reply stalling = ranged(body);
  stalling.stall_after = 100;
  server.script("GET", kPath, {stalling});

  auto r = run();
  server.release_stalls();
  ASSERT_FALSE(r.ok());
  // As above, whichever clock sees the last stall tells a stall.
  EXPECT_EQ(r.error().to_string(),
            "Network error: Direct Roz download of dir/f.bin failed after 5 attempts "
            "(stalled for 1s without receiving new bytes); 500 B of 1000 B transferred — "
            "the partial file is kept for the next run to resume");
  EXPECT_TRUE(r.error().is_retryable());
  EXPECT_EQ(read_all(local), body.substr(0, 500));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s}));
  EXPECT_EQ(ranges_sent(),
            (std::vector<std::optional<std::string>>{std::nullopt, "bytes=100-", "bytes=200-",
                                                     "bytes=300-", "bytes=400-"}));
}

// A server that never sends the header fields, one that sends half the body
// and then stalls, and one that trickles below the low-speed limit: each ends
// the download at the stall window with a retryable network error, the partial
// file kept; once the server recovers the next call resumes that file.
TEST_F(DirectDownloadTest, FaultyServersEndTheDownloadAndThePartialFileResumes) {
  struct Case {
    const char* name;
    std::function<void(Reply&)> fault;
    std::string error_start;
  };
  const Case cases[] = {
      {"never sends the header fields", [](Reply& r) { r.delay = HttpTestServer::kMaxWait; },
       "Network error: Failed to start direct download for dir/f.bin: Operation timed out: no "
       "data received for 1000 ms"},
      {"stalls half-way", [](Reply& r) { r.stall_after = 100; },
       "Network error: Direct Roz download of dir/f.bin failed after 5 attempts (stalled for "
       "1s without receiving new bytes); 600 B of 1000 B transferred"},
      {"trickles below the low-speed limit",
       [](Reply& r) {
         r.trickle_after = 0;
         r.trickle_every = 20ms;
       },
       "Network error: Direct Roz download of dir/f.bin failed after 5 attempts (chunk read "
       "failed: Operation too slow: less than 1024 bytes moved in 1000 ms); "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.stall_window = 1s;
    write_all(local, body.substr(0, 100));
    Reply faulty = ranged(body);
    c.fault(faulty);
    server.script("GET", kPath, {faulty});

    auto failed = run();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string().rfind(c.error_start, 0), 0u) << failed.error().to_string();
    EXPECT_TRUE(failed.error().is_retryable());
    const std::string partial = read_all(local);
    EXPECT_GE(partial.size(), 100u);
    EXPECT_LT(partial.size(), body.size());
    EXPECT_EQ(partial, body.substr(0, partial.size()));

    server.release_stalls();
    server.script("GET", kPath, {ranged(body)});
    // A window no loaded machine can miss for the answer that must succeed.
    hooks.stall_window = 10s;
    auto resumed = run();
    ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
    EXPECT_EQ(read_all(local), body);
    EXPECT_EQ(ranges_sent().back(), "bytes=" + std::to_string(partial.size()) + "-");
  }
}

// A connection lost after the last byte: the next attempt finds the file
// complete, hashes it and finishes without another request.
TEST_F(DirectDownloadTest, AStreamCutAfterTheLastByteFinishesWithoutARequest) {
  test_support::RawHttpResponder responder(
      {test_support::RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + body,
                             test_support::RawStep::Then::Reset}});
  auto r = run(responder.base_url());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(read_all(local), body);
  EXPECT_EQ(responder.connections(), 1u);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{2s});
  auto warn = sink->messages("warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("direct download of dir/f.bin interrupted at 1000 B of 1000 B (chunk "
                          "read failed: ",
                          0),
            0u)
      << warn[0];
}

TEST_F(DirectDownloadTest, AWrongHashDeletesTheFile) {
  struct Case {
    const char* label;
    std::string on_disk;  // before the call
    bool verify;
    std::string expected_hash;
    bool ok;
    size_t requests;
  } cases[] = {
      {"downloaded bytes differ", "", true, std::string(64, '0'), false, 1},
      {"a complete-looking file on disk differs", std::string(1000, 'Q'), true,
       common::sha256_hex(body), false, 0},
      {"a complete file on disk is verified without a request", body, true,
       common::sha256_hex(body), true, 0},
      {"verification off accepts any bytes of the right size", std::string(1000, 'Q'), false,
       std::string(64, '0'), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(local);
    if (!c.on_disk.empty()) write_all(local, c.on_disk);
    server.script("GET", kPath, {ranged(body)});
    const size_t before = server.request_count(kPath);
    config.verify_checksums = c.verify;
    resolved.expected_sha256 = c.expected_hash;

    auto r = run();
    EXPECT_EQ(server.request_count(kPath) - before, c.requests);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(std::filesystem::exists(local));
      continue;
    }
    ASSERT_FALSE(r.ok());
    const std::string actual = common::sha256_hex(c.on_disk.empty() ? body : c.on_disk);
    EXPECT_EQ(r.error().to_string(),
              "Repository error: Checksum mismatch for dir/f.bin: "
              "expected sha256 " +
                  c.expected_hash + " but downloaded bytes hash to " + actual +
                  " — corrupt file deleted");
    EXPECT_FALSE(std::filesystem::exists(local));
  }
}

TEST_F(DirectDownloadTest, ByteCountsOtherThanExpectedKeepTheFileUnaccepted) {
  // A body shorter than the listed size ends cleanly; one longer is cut at the
  // listed size and never written past it.
  resolved.size = 1200;
  resolved.expected_sha256.reset();
  server.script("GET", kPath, {ranged(body)});
  auto shorter = run();
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().to_string(),
            "Repository error: Direct Roz download of dir/f.bin completed with 1000 B bytes, but "
            "repository metadata requires 1.2 KB bytes");
  EXPECT_EQ(read_all(local), body);
  EXPECT_TRUE(sink->completed().empty());

  std::filesystem::remove(local);
  resolved.size = 10;
  auto longer = run();
  ASSERT_FALSE(longer.ok());
  EXPECT_TRUE(longer.error().is<VantorelError::RepositoryError>()) << longer.error().to_string();
  EXPECT_LE(std::filesystem::file_size(local), 10u);
  EXPECT_TRUE(sink->completed().empty());
}

TEST_F(DirectDownloadTest, CancellationKeepsThePartialFile) {
  Reply stalling = ranged(body);
  stalling.stall_after = 300;
  server.script("GET", kPath, {stalling});

  std::stop_source stop;
  struct StoppingSink : RecordingSink {
    std::stop_source* stop;
    void on_progress(const ProgressInfo& info) override {
      RecordingSink::on_progress(info);
      if (info.current_file_downloaded_bytes >= 300) stop->request_stop();
    }
  };
  auto stopping = std::make_shared<StoppingSink>();
  stopping->stop = &stop;
  sink = stopping;

  auto r = run(std::nullopt, stop.get_token());
  server.release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<VantorelError::DownloadInterrupted>()) << r.error().to_string();
  EXPECT_EQ(read_all(local), body.substr(0, 300));
  EXPECT_TRUE(waits.empty());

  // A stop during the wait before the next attempt ends the call the same way.
  hooks.stall_window = 1s;
  sleep_answer = false;
  sink = std::make_shared<RecordingSink>();
  server.script("GET", kPath, {stalling});
  r = run(std::nullopt, {});
  server.release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<VantorelError::DownloadInterrupted>()) << r.error().to_string();
  EXPECT_EQ(read_all(local), body.substr(0, 600));
  EXPECT_EQ(waits.size(), 1u);
}

// The sink's cancellation is asked while the bytes flow, and while they
// stall: a request made mid-file ends the transfer long before the server
// would send the rest.
TEST_F(DirectDownloadTest, TheSinksCancellationStopsTheTransferMidFile) {
  Reply stalling = ranged(body);
  stalling.stall_after = 300;
  server.script("GET", kPath, {stalling});
  struct CancellingSink : RecordingSink {
    std::atomic<bool> first_bytes_written{false};
    void on_progress(const ProgressInfo& info) override {
      RecordingSink::on_progress(info);
      if (info.current_file_downloaded_bytes >= 300) first_bytes_written = true;
    }
    std::optional<std::string> should_cancel() override {
      if (first_bytes_written) return "download cancelled by user";
      return std::nullopt;
    }
  };
  sink = std::make_shared<CancellingSink>();
  DirectDownload j = job();
  j.spec_text = "vo:o/m";

  auto repo = make();
  auto r = download_file_via_direct_http(*repo, j, {}, hooks);
  server.release_stalls();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Failed to download model 'vo:o/m': download cancelled by user");
  EXPECT_FALSE(r.error().is_retryable());
  EXPECT_EQ(read_all(local), body.substr(0, 300));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(waits.empty());
}

// The probe's redirect named where the bytes are: they are asked for there
// first, with the token only on the hub's own origin, and through the hub's
// route when that address does not answer with them.
TEST_F(DirectDownloadTest, TheProbesLocationIsAskedFirstAndTheHubRouteAfterAFailure) {
  HttpTestServer storage;
  struct Case {
    const char* name;
    bool on_hub;         // the location lies on the hub's origin
    int storage_status;  // what the location answers
    bool hub_route_asked;
  };
  const Case cases[] = {
      {"hub origin", true, 200, false},
      {"other origin", false, 200, false},
      {"expired address", false, 403, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(local);
    HttpTestServer& at = c.on_hub ? server : storage;
    at.script("GET", "/storage/f.bin",
              {c.storage_status == 200 ? ranged(body) : Reply::with_status(c.storage_status)});
    server.script("GET", kPath, {ranged(body)});
    const size_t hub_before = server.request_count(kPath);
    const size_t storage_before = at.request_count("/storage/f.bin");
    resolved.kind.v = ResolvedTransferKind::Direct{at.base_url() + "/storage/f.bin"};
    DirectDownload j = job();
    j.token = "secret";

    auto repo = make();
    auto r = download_file_via_direct_http(*repo, j, {}, hooks);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_all(local), body);
    EXPECT_EQ(at.request_count("/storage/f.bin"), storage_before + 1);
    EXPECT_EQ(server.request_count(kPath), hub_before + (c.hub_route_asked ? 1u : 0u));
    const auto asked = at.requests();
    size_t with_token = 0;
    for (const auto& req : asked) {
      if (req.path == "/storage/f.bin" && req.header("authorization")) ++with_token;
    }
    EXPECT_EQ(with_token, c.on_hub ? 1u : 0u);
  }
}

TEST_F(DirectDownloadTest, RefusalsAndServerErrorsLeaveTheFileAlone) {
  write_all(local, body.substr(0, 100));
  live->set(trevik::NetworkPolicy::Offline);
  auto refused = run();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<VantorelError::PolicyRefused>());
  EXPECT_TRUE(server.requests().empty());

  live->set(trevik::NetworkPolicy::Full);
  server.script("GET", kPath, {Reply::with_status(404)});
  auto missing = run();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Model 'o/m/dir/f.bin' not found in repository");

  server.script("GET", kPath, {Reply::with_status(416)});
  auto odd = run();
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().to_string(),
            "Network error: Unexpected HTTP 416 Range Not Satisfiable while downloading dir/f.bin "
            "directly from the Roz");
  EXPECT_EQ(read_all(local), body.substr(0, 100));

  resolved.kind.v = ResolvedTransferKind::Vek{};
  auto vek = run();
  ASSERT_FALSE(vek.ok());
  EXPECT_EQ(vek.error().to_string(),
            "Repository error: download_file_via_direct_http called for Vek-backed file dir/f.bin");
}

// A symbolic link in the partial file's place, wherever it leads, is removed
// with a warning, never followed: the file is fetched whole into its own place,
// and what the link pointed at stays as it was.
TEST_F(DirectDownloadTest, NeverReadsOrWritesThroughASymbolicLink) {
  namespace fs = std::filesystem;
  const fs::path outside = dir.path() / "outside";
  struct Case {
    const char* label;
    fs::path target;
    std::function<void()> make_target;
    std::function<void()> expect_target_untouched;
  };
  const Case cases[] = {
      {"a link to a missing path", outside / "missing.bin", [] {},
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing.bin"))); }},
      // A prefix of the very file: it would be resumed, were the link followed.
      {"a link to a file outside", outside / "prefix.bin",
       [&] { write_all(outside / "prefix.bin", body.substr(0, 100)); },
       [&] { EXPECT_EQ(read_all(outside / "prefix.bin"), body.substr(0, 100)); }},
      {"a link to a folder", outside / "folder",
       [&] { write_all(outside / "folder" / "kept.txt", "keep me"); },
       [&] {
         EXPECT_EQ(read_all(outside / "folder" / "kept.txt"), "keep me");
         EXPECT_EQ(
             std::distance(fs::directory_iterator(outside / "folder"), fs::directory_iterator()),
             1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir.path() / "staging");
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(local.parent_path());
    c.make_target();
    fs::create_symlink(c.target, local);
    sink = std::make_shared<RecordingSink>();
    server.script("GET", kPath, {ranged(body)});

    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local)));
    EXPECT_EQ(read_all(local), body);
    c.expect_target_untouched();
    EXPECT_THAT(sink->messages("warn"),
                ::testing::ElementsAre(::testing::HasSubstr("removing " + local.string())));
    EXPECT_EQ(sink->progress().back().downloaded_bytes, 1500u);
  }
  // No byte was asked for by range: nothing was resumed from what a link showed.
  for (const auto& range : ranges_sent()) EXPECT_EQ(range, std::nullopt);
}

// Whatever stands in the partial file's place and is not a regular file (a
// named pipe that no process opens, a socket, a link to a pipe) holds no byte
// of the file: it is removed and the file fetched whole from byte 0, and the
// download never waits on it. A directory there cannot go that way: the
// download fails at once, naming it.
TEST_F(DirectDownloadTest, AnEntryThatIsNotARegularFileIsReplacedWithoutWaitingOnIt) {
  server.script("GET", kPath, {ranged(body)});
  const std::filesystem::path pipe = dir.path() / "pipe";
  struct Case {
    const char* label;
    std::function<void()> make;
    std::string error;  // empty: the download succeeds
  };
  int sock = -1;
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_TRUE(test_support::make_named_pipe(local)); }, ""},
      {"a link to a named pipe",
       [&] {
         ASSERT_TRUE(test_support::make_named_pipe(pipe));
         std::filesystem::create_symlink(pipe, local);
       },
       ""},
      {"a socket",
       [&] {
         sock = test_support::bind_unix_socket(local);
         ASSERT_GE(sock, 0);
       },
       ""},
      {"a directory", [&] { std::filesystem::create_directories(local / "inside"); },
       "File system error: Failed to remove incomplete local file " + local.string() +
           ": EISDIR: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(local.parent_path());
    c.make();
    if (HasFatalFailure()) return;
    sink = std::make_shared<RecordingSink>();
    const size_t asked_before = server.requests().size();

    auto r = test_support::without_waiting_on(std::filesystem::is_fifo(pipe) ? pipe : local,
                                              [&] { return run(); });
    if (sock >= 0) ::close(std::exchange(sock, -1));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(server.requests().size(), asked_before);
      EXPECT_TRUE(std::filesystem::is_directory(local / "inside"));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, body.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(local)));
    EXPECT_EQ(read_all(local), body);
    const auto ranges = ranges_sent();
    EXPECT_EQ(std::vector<std::optional<std::string>>(ranges.begin() + asked_before, ranges.end()),
              (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(sink->messages("warn"),
              std::vector<std::string>{"removing " + local.string() +
                                       ", which is not a regular file, and downloading "
                                       "dir/f.bin from its start"});
  }
}

// What the free-space check counts as kept of a partial file is what the
// download then resumes from: the Range it asks for starts at that count, and
// a count of 0 is a download from byte 0. Measuring changes nothing on disk.
TEST_F(DirectDownloadTest, ResumablePartialBytesAreWhereTheDownloadResumes) {
  server.route("GET", kPath, [this](const auto&) { return ranged(body); });
  const std::filesystem::path other = dir.path() / "other-copy";
  struct Case {
    const char* label;
    std::function<void()> put;
    uint64_t kept;
    // The Range of the one request made; none for a request without one.
    std::optional<std::optional<std::string>> range;
  };
  const auto partial = [&](size_t n) { write_all(local, body.substr(0, n)); };
  const Case cases[] = {
      {"nothing there", [] {}, 0, std::optional<std::string>()},
      {"a partial file", [&] { partial(100); }, 100, "bytes=100-"},
      {"all but the last byte", [&] { partial(999); }, 999, "bytes=999-"},
      {"an empty file", [&] { partial(0); }, 0, std::optional<std::string>()},
      {"a file longer than expected", [&] { write_all(local, body + "more"); }, 0,
       std::optional<std::string>()},
      {"a partial file with another link",
       [&] {
         partial(100);
         std::filesystem::create_hard_link(local, other);
       },
       0, std::optional<std::string>()},
      {"a named pipe", [&] { ASSERT_TRUE(test_support::make_named_pipe(local)); }, 0,
       std::optional<std::string>()},
      {"a link to a partial file",
       [&] {
         write_all(other, body.substr(0, 100));
         std::filesystem::create_symlink(other, local);
       },
       0, std::optional<std::string>()},
      // Complete already: kept whole, and fetched not at all.
      {"the whole file with another link",
       [&] {
         partial(body.size());
         std::filesystem::create_hard_link(local, other);
       },
       1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(local.parent_path());
    c.put();
    if (HasFatalFailure()) return;
    const auto before = std::filesystem::symlink_status(local).type();

    EXPECT_EQ(test_support::without_waiting_on(
                  local, [&] { return resumable_partial_bytes(local, body.size()); }),
              c.kept);
    EXPECT_EQ(std::filesystem::symlink_status(local).type(), before);

    const size_t asked_before = server.requests().size();
    auto r = test_support::without_waiting_on(local, [&] { return run(); });
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_all(local), body);
    const auto ranges = ranges_sent();
    const std::vector<std::optional<std::string>> asked(ranges.begin() + asked_before,
                                                        ranges.end());
    if (c.range) {
      EXPECT_EQ(asked, std::vector<std::optional<std::string>>{*c.range});
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// A write that finds the disk full ends the download as a failure for lack of
// room. The file keeps what was written but for 64 KiB, cut to whole pages,
// which go back to the disk so that the failure can be recorded; once
// room is made, the next download asks for the rest from where the file ends.
TEST_F(DirectDownloadTest, AFullDiskKeepsThePartialFileLessTheRoomToRecordTheFailure) {
  constexpr uint64_t kKiB = 1024;
  std::string big;
  for (uint64_t i = 0; i < 6 * kKiB * kKiB; ++i) big.push_back(static_cast<char>('a' + i % 23));
  resolved.size = big.size();
  resolved.expected_sha256 = common::sha256_hex(big);
  server.route("GET", kPath, [&big](const auto&) { return ranged(big); });
  const std::filesystem::path disk_dir = dir.path() / "small-disk";
  std::filesystem::create_directories(disk_dir);
  local = disk_dir / "f.bin";

  const std::string why_not = test_support::on_private_tmpfs(
      disk_dir, 3 * 1024 * kKiB, [&](test_support::PrivateTmpfs& disk) {
        auto r = run();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_out_of_space()) << r.error().to_string();
        EXPECT_FALSE(r.error().is_retryable());
        EXPECT_THAT(r.error().to_string(),
                    ::testing::HasSubstr("Failed to write direct download chunk to"));
        const std::string kept = read_all(local);
        EXPECT_GT(kept.size(), 0u);
        EXPECT_EQ(kept.size() % 4096, 0u) << kept.size();
        EXPECT_TRUE(big.compare(0, kept.size(), kept) == 0) << "the kept bytes are not the file's";
        EXPECT_GE(disk.available_bytes(), 60 * kKiB);
        // And no more: what the last write put on disk before the room ran
        // out (part of a block of up to 1 MiB) is kept too.
        EXPECT_LE(disk.available_bytes(), 68 * kKiB);

        ASSERT_EQ(disk.resize(8 * 1024 * kKiB), "");
        const size_t asked_before = server.requests().size();
        auto again = run();
        ASSERT_TRUE(again.ok()) << again.error().to_string();
        EXPECT_TRUE(read_all(local) == big);
        const auto ranges = ranges_sent();
        EXPECT_EQ(
            std::vector<std::optional<std::string>>(ranges.begin() + asked_before, ranges.end()),
            std::vector<std::optional<std::string>>{"bytes=" + std::to_string(kept.size()) + "-"});
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A folder on the file's way that cannot be made (no inode left on the disk,
// a read-only mount, no permission) fails the download before it asks the
// hub for anything, with the system's error in its text and carried beside
// it: the failure is one for room or rights, which keeps what the model's
// download fetched, not damage.
TEST_F(DirectDownloadTest, AFolderOnTheWayThatCannotBeMadeCarriesItsSystemError) {
  server.route("GET", kPath, [this](const auto&) { return ranged(body); });
  const std::filesystem::path stage = dir.path() / "staging";
  std::filesystem::create_directories(stage);
  local = stage / "a" / "b" / "f.bin";
  const auto expect_refused = [&](int err, bool out_of_space) {
    auto r = run();
    ASSERT_FALSE(r.ok());
    const VantorelError& error = r.error();
    EXPECT_EQ(error.to_string(), "File system error: Failed to create destination directory " +
                                     (stage / "a" / "b").string() + ": " +
                                     platform::errno_text(err));
    const auto* fs = error.get_if<VantorelError::FileSystem>();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->cause.value(), err);
    EXPECT_EQ(error.is_out_of_space(), out_of_space);
    EXPECT_TRUE(error.is_write_refused());
    EXPECT_TRUE(error.keeps_fetched_files());
    EXPECT_TRUE(server.requests().empty());
  };
  {
    SCOPED_TRACE("no inode left");
    const std::string why_not =
        test_support::on_private_tmpfs(stage, 1024 * 1024, [&](test_support::PrivateTmpfs& disk) {
          ASSERT_EQ(disk.limit_free_inodes(0), "");
          expect_refused(ENOSPC, true);
          // One inode: the first folder is made, the second is not.
          std::filesystem::remove_all(stage / "a");
          ASSERT_EQ(disk.limit_free_inodes(1), "");
          expect_refused(ENOSPC, true);
          EXPECT_TRUE(std::filesystem::is_directory(stage / "a"));
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
  for (test_support::Refusal refusal :
       {test_support::Refusal::kNotPermitted, test_support::Refusal::kReadOnly}) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    const std::string why_not = test_support::on_refused_writes(
        stage, refusal, [] {},
        [&] { expect_refused(test_support::refusal_errno(refusal), false); });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

// The file a download creates takes its mode from the user's umask, as every
// file of the cache does: a team that shares a cache in a group folder with
// umask 002 may resume each other's partial files.
TEST_F(DirectDownloadTest, AFileItCreatesFollowsTheUmask) {
  server.route("GET", kPath, [this](const auto&) { return ranged(body); });
  struct Case {
    mode_t umask;
    std::filesystem::perms mode;
  };
  using P = std::filesystem::perms;
  const Case cases[] = {
      {022, P::owner_read | P::owner_write | P::group_read | P::others_read},
      {002, P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read},
      {077, P::owner_read | P::owner_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    std::filesystem::remove(local);
    const mode_t before = ::umask(c.umask);
    auto r = run();
    ::umask(before);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(std::filesystem::status(local).permissions(), c.mode);
  }
}

// A partial file the user may not write (another user's, or on a read-only
// mount) fails the download with the system's own error, which tells that
// the cache refused the write, and is left exactly as it was.
TEST_F(DirectDownloadTest, APartialFileItMayNotWriteIsLeftAsItWas) {
  server.route("GET", kPath, [this](const auto&) { return ranged(body); });
  for (test_support::Refusal refusal :
       {test_support::Refusal::kNotPermitted, test_support::Refusal::kReadOnly}) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    const std::filesystem::path stage = dir.path() / "staging";
    const std::string why_not = test_support::on_refused_writes(
        stage, refusal, [&] { write_all(local, body.substr(0, 100)); },
        [&] {
          auto r = run();
          ASSERT_FALSE(r.ok());
          EXPECT_TRUE(r.error().is_write_refused()) << r.error().to_string();
          EXPECT_FALSE(r.error().is_retryable());
          EXPECT_THAT(r.error().to_string(),
                      ::testing::HasSubstr(
                          "Failed to open partial file " + local.string() + " for resume: " +
                          platform::errno_text(test_support::refusal_errno(refusal))));
          EXPECT_EQ(read_all(local), body.substr(0, 100));
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

TEST(DirectDownloadHooksTest, TheSystemSleepTellsAStopFromTheEndOfTheWait) {
  const auto& sleep = DirectDownloadHooks::system().sleep;
  EXPECT_TRUE(sleep(1ms, std::stop_token()));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sleep(10s, stopped.get_token()));
  // A stop while waiting cuts the wait short.
  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_FALSE(sleep(10s, later.get_token()));
}

TEST(FormatDurationTest, DebugForms) {
  EXPECT_EQ(format_duration(300s), "300s");
  EXPECT_EQ(format_duration(200ms), "200ms");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(1025ms), "1.025s");
}

}  // namespace
}  // namespace cartridge
