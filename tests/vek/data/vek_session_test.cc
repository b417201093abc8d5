/*
 * Runs file downloads from the session down to bytes on disk. Most tests build a VekSession, take
 * a group from it, start downloads that run in the background, and collect them with finish,
 * checking files, reports and the state kept on each task node. A failure is stored on the nodes
 * and decides what later calls answer, so the order of calls matters throughout. The
 * FileDownloadSession tests go one layer lower, to the choice of client, the download permits, the
 * telemetry summary and finalization.
 */
#include "vek/data/vek_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_cas_client.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_cas_server.h"
#include "vek/client/remote_client.h"
#include "vek/simulation/cas_fixtures.h"
#include "vek/simulation/local_client.h"
#include "vek/simulation/memory_client.h"
#include "vek/simulation/test_repo_content.h"

namespace vek::data {
namespace {

namespace fs = std::filesystem;
using simulation::testing::TestRepo;

std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty vector, so a missing download shows up as a
  // mismatch against non-empty content. The extra parentheses keep the line from being parsed as a
  // function declaration.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

VekFileInfo info_of(const TestRepo& repo, size_t i, std::optional<uint64_t> size) {
  // "abc" is a marker and not a real digest. The reports are expected to carry it through
  // unchanged, and the downloads succeed with it, so it is not compared with the content.
  return VekFileInfo{size, repo.files[i].header.file_hash.hex(), std::string("abc")};
}

// A local-directory CAS holding a small repository, and a session whose groups
// download from it.
class VekSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = TestRepo::make();
    // Only the config is filled in; the other two parts of the context stay null, which is enough
    // for setting up the local store.
    runtime::VekContext plain{nullptr, std::make_shared<const config::VekConfig>(), nullptr};
    // The groups below are given just "<dir>/cas". A session opens its local store in "vek/vorbs"
    // beneath that, so the content has to be placed at exactly this depth to be found.
    auto cas = simulation::LocalClient::create(dir_.path() / "cas" / "vek" / "vorbs", plain);
    ASSERT_TRUE(cas.ok());
    simulation::testing::upload_repo(**cas, repo_);
    local_cas_ = std::move(cas).value();
  }

  VekSession session(config::VekConfig config = {}) {
    VekSessionBuilder builder{std::move(config), std::nullopt, (dir_.path() / "cache").string()};
    // build is called on an rvalue and uses the builder up. A failure is reported by the
    // expectation below, but value() is still taken, so a broken build ends the test there.
    auto built = std::move(builder).build();
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    return std::move(built).value();
  }

  VekFileDownloadGroup group(const VekSession& s) {
    auto builder = s.new_file_download_group();
    EXPECT_TRUE(builder.ok());
    AuthGroupBuilder b = std::move(builder).value();
    // Naming the endpoint in the options means no token route is needed, and the downloads read
    // from the store that SetUp filled.
    b.options().endpoint = "local://" + (dir_.path() / "cas").string();
    auto built = std::move(b).build();
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    return std::move(built).value();
  }

  test_support::TempDir dir_{"vek-session"};
  TestRepo repo_;
  std::shared_ptr<simulation::LocalClient> local_cas_;
};

TEST_F(VekSessionTest, GroupDownloadsEveryFileByteExactWithReports) {
  VekSession s = session();
  VekFileDownloadGroup g = group(s);
  std::vector<VekFileDownload> files;
  for (size_t i = 0; i < repo_.files.size(); ++i) {
    // Every other file without a stated size: any byte count is accepted.
    std::optional<uint64_t> size;
    // Files 0, 2, 4 and so on state their size and have it checked; the others pass nullopt.
    if (i % 2 == 0) size = repo_.file_data[i].size();
    auto file = g.download_file_to_path(info_of(repo_, i, size),
                                        dir_.path() / "out" / "nested" / std::to_string(i));
    // Success here means that the download was accepted. Whether it worked is known once finish
    // has been called.
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    files.push_back(*file);
  }
  auto report = g.finish();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  ASSERT_EQ(report->downloads.size(), repo_.files.size());
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path dest = dir_.path() / "out" / "nested" / std::to_string(i);
    EXPECT_EQ(read_bytes(dest), repo_.file_data[i]);
    // Reports are keyed by task id, so the handles kept in files are what links each report to its
    // place in the repository.
    const VekDownloadReport& r = report->downloads.at(files[i].task_id());
    // Holds for the files without a stated size too: the report fills in the number of bytes
    // actually written.
    EXPECT_EQ(r.file_info.file_size, repo_.file_data[i].size());
    EXPECT_EQ(r.file_info.hash, repo_.files[i].header.file_hash.hex());
    EXPECT_EQ(r.file_info.sha256, "abc");
    EXPECT_EQ(r.dest_path, dest);
    ASSERT_TRUE(r.progress.has_value());
    EXPECT_EQ(r.progress->completed_bytes, repo_.file_data[i].size());
    EXPECT_EQ(files[i].progress()->completed_bytes, repo_.file_data[i].size());
    // Collected again, the same report.
    auto again = files[i].finish();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->file_info, r.file_info);
    total += repo_.file_data[i].size();
  }
  // The group's total is the sum over its files, and it can still be read from the group after
  // finish.
  EXPECT_EQ(report->progress.total_bytes_completed, total);
  EXPECT_EQ(g.progress().total_bytes_completed, total);

  // The group can be finished once, whereas the single files above gave their report a second
  // time.
  auto second = g.finish();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), VekError::Kind::kAlreadyCompleted);
  EXPECT_EQ(second.error().to_string(), "Already completed");
  EXPECT_EQ(g.node->status(), VekTaskState::completed());
}

TEST_F(VekSessionTest, TokenRouteNamesTheEndpointOfTheGroup) {
  test_support::HttpTestServer hub;
  test_support::TestCasServer cas_server;
  // The content goes to an HTTP CAS here instead of the local directory, because an endpoint
  // received from a token route must be an http or https URL.
  simulation::testing::add_test_repo(cas_server.content(), repo_);
  const std::string cas = cas_server.endpoint();
  hub.route("GET", "/token", [&](const test_support::RecordedRequest&) {
    return test_support::Reply::with_status(
        200, nlohmann::json{{"casUrl", cas}, {"exp", 4000000000u}, {"accessToken", "t"}}.dump());
  });
  VekSession s = session();
  auto builder = s.new_file_download_group();
  ASSERT_TRUE(builder.ok());
  http::HeaderList headers;
  headers.append("authorization", "Bearer hub-token", true);
  builder->with_token_refresh_route(hub.base_url() + "/token", headers);
  auto g = std::move(builder).value().build();
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  // The request has been made by the time build returns: the endpoint must be known before the
  // group can have a client. The captured header shows that the one given for the route was used.
  ASSERT_EQ(hub.request_count("/token"), 1u);
  EXPECT_EQ(hub.requests()[0].header("authorization"), "Bearer hub-token");
  auto file = g->download_file_to_path(info_of(repo_, 0, repo_.file_data[0].size()),
                                       dir_.path() / "routed.bin");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(g->finish().ok());
  EXPECT_EQ(read_bytes(dir_.path() / "routed.bin"), repo_.file_data[0]);

  // A route that refuses fails the build, and the session refuses later groups.
  hub.route("GET", "/denied", [](const test_support::RecordedRequest&) {
    return test_support::Reply::with_status(403, "no");
  });
  auto denied = s.new_file_download_group();
  ASSERT_TRUE(denied.ok());
  denied->with_token_refresh_route(hub.base_url() + "/denied", {});
  auto failed = std::move(denied).value().build();
  ASSERT_FALSE(failed.ok());
  // A refusing status that is neither 429 nor 5xx sorts as a network failure.
  EXPECT_EQ(failed.error().kind(), VekError::Kind::kNetwork) << failed.error().to_string();
  // The failed build put its error on the session, so even a new group with other options is
  // refused.
  auto later = s.new_file_download_group();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), VekError::Kind::kPreviousTaskError);
  // The later refusal carries the complete text of the first error, kind prefix included, and not
  // just its inner message.
  EXPECT_EQ(later.error().text(), failed.error().to_string());
}

TEST_F(VekSessionTest, RelativeDestinationIsReportedAbsolute) {
  VekSession s = session();
  VekFileDownloadGroup g = group(s);
  const fs::path cwd = fs::current_path();
  // The working directory is changed for the length of the call alone, so the destination comes
  // out right only if it is made absolute during the call and not when the background download
  // writes.
  fs::current_path(dir_.path());
  auto file = g.download_file_to_path(info_of(repo_, 1, std::nullopt), "sub/../rel.bin");
  // Restored ahead of the assertion, which may leave the test early and would otherwise strand the
  // tests after it in a temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(file.ok());
  auto report = g.finish();
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  // "sub" does not exist, so "sub/.." has to be removed from the text of the path:
  // "<dir>/sub/../rel.bin" is reported as "<dir>/rel.bin".
  EXPECT_EQ(report->downloads.at(file->task_id()).dest_path, dir_.path() / "rel.bin");
  EXPECT_EQ(read_bytes(dir_.path() / "rel.bin"), repo_.file_data[1]);
}

TEST_F(VekSessionTest, FailingFilesFailTheGroupWithTheEngineText) {
  struct Case {
    const char* name;
    VekFileInfo info;
    std::string text;
  };
  // The first case downloads real content and fails when the count is compared with the stated 10
  // bytes. The second fails on the hash text itself.
  const Case cases[] = {
      {"size mismatch", info_of(repo_, 1, 10),
       "File size mismatch: expected 10 bytes but downloaded " +
           std::to_string(repo_.file_data[1].size()) + " bytes"},
      {"bad hash", VekFileInfo{std::nullopt, "not-hex", std::nullopt},
       "Unable to parse string as hex hash value (got 'not-hex')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, since the failure of one is remembered and would refuse the
    // next.
    VekSession s = session();
    VekFileDownloadGroup g = group(s);
    auto file = g.download_file_to_path(c.info, dir_.path() / "fail.bin");
    // Even the malformed hash is accepted at this point; both errors surface when the group is
    // finished.
    ASSERT_TRUE(file.ok());
    auto report = g.finish();
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), VekError::Kind::kTaskError);
    EXPECT_NE(report.error().text().find(c.text), std::string::npos) << report.error().text();
    // The failure is recorded on the group and on the file, so either of them refuses further
    // work.
    EXPECT_EQ(g.node->status().kind, VekTaskState::Kind::kError);
    EXPECT_EQ(file->node->status().kind, VekTaskState::Kind::kError);
    // The stored failure answers a later collection.
    auto again = file->finish();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), VekError::Kind::kPreviousTaskError);
  }
}

TEST_F(VekSessionTest, EmptyDestinationFailsTheGroupForLaterDownloads) {
  VekSession s = session();
  VekFileDownloadGroup g = group(s);
  auto empty = g.download_file_to_path(info_of(repo_, 0, std::nullopt), "");
  // Unlike a bad hash, an empty destination fails in the call itself, before a background task is
  // handed back.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), VekError::Kind::kIo);
  EXPECT_EQ(empty.error().to_string(), "I/O error: cannot make an empty path absolute");
  EXPECT_EQ(g.node->status(),
            VekTaskState::error("I/O error: cannot make an empty path absolute"));
  // This request is valid on its own and is refused purely because of the state left on the group
  // by the one before.
  auto next = g.download_file_to_path(info_of(repo_, 0, std::nullopt), dir_.path() / "x");
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().kind(), VekError::Kind::kPreviousTaskError);
  EXPECT_EQ(next.error().text(), "I/O error: cannot make an empty path absolute");
}

TEST_F(VekSessionTest, FinishWithoutDownloadsIsEmpty) {
  VekSession s = session();
  VekFileDownloadGroup g = group(s);
  auto report = g.finish();
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->downloads.empty());
  EXPECT_EQ(report->progress.total_bytes, 0u);
  // The session is finalized: no new download is accepted.
  auto late = g.inner->session->check_not_finalized();
  // An empty finish still finalizes the session beneath the group, so it cannot be used as a
  // harmless probe before adding downloads.
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(), "Invalid operation: FileDownloadSession already finalized");
}

TEST_F(VekSessionTest, AbortCancelsWaitingDownloadsAndRefusesFinish) {
  config::VekConfig config;
  // No file-download permit at all: the download waits until it is aborted.
  config.data.max_concurrent_file_downloads = 0;
  VekSession s = session(config);
  VekFileDownloadGroup g = group(s);
  auto file = g.download_file_to_path(info_of(repo_, 0, std::nullopt), dir_.path() / "a.bin");
  ASSERT_TRUE(file.ok());
  // Abort moves the group's state and that of its files together, so the handle held by the caller
  // shows the cancellation as well.
  ASSERT_TRUE(g.abort().ok());
  EXPECT_EQ(g.node->status(), VekTaskState::user_cancelled());
  EXPECT_EQ(file->node->status(), VekTaskState::user_cancelled());
  auto report = g.finish();
  ASSERT_FALSE(report.ok());
  // The later finish does not report a completed or failed group: the cancelled state decides, and
  // the text names the refused operation, download_finish.
  EXPECT_EQ(report.error().kind(), VekError::Kind::kUserCancelled);
  EXPECT_EQ(report.error().text(), "download_finish cancelled by user");
  // The waiting download never registered an item.
  EXPECT_EQ(g.inner->session->n_items(), 0u);
  // Progress belongs to a registered item. A download that has not obtained its permit has none,
  // so callers must be ready for nullopt.
  EXPECT_FALSE(file->progress().has_value());
}

TEST(FileDownloadSessionTest, EndpointFormChoosesTheClient) {
  test_support::TempDir dir{"vek-fds"};
  config::VekConfig config;
  auto context = runtime::VekContext::with_config(config);
  ASSERT_TRUE(context.ok());
  struct Case {
    std::string endpoint;
    const char* kind;
  };
  const Case cases[] = {
      {"memory://", "memory"},
      {"memory://x", "remote"},
      {"MEMORY://", "remote"},
      {"local://" + (dir.path() / "cas").string(), "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The fields in order are endpoint, prefixes, auth, session id, cache directory and custom
    // headers; auth and the headers are left out.
    SessionContext sc{c.endpoint, {""}, std::nullopt, "sid", dir.path().string(), nullptr};
    auto tc = TranslatorConfig::create(*context, sc);
    ASSERT_TRUE(tc.ok());
    auto session = FileDownloadSession::create(*tc);
    ASSERT_TRUE(session.ok()) << session.error().to_string();
    api::Client* client = (*session)->client().get();
    // The concrete class behind the api::Client interface is the observable result, and "?" stands
    // for one that matches none of the three.
    const char* kind = dynamic_cast<simulation::MemoryClient*>(client)   ? "memory"
                       : dynamic_cast<simulation::LocalClient*>(client)  ? "local"
                       : dynamic_cast<client::RemoteClient*>(client)     ? "remote"
                                                                         : "?";
    EXPECT_STREQ(kind, c.kind);
  }
  // Creating the local client also creates its store directory, at the same "vek/vorbs" depth that
  // the session fixture fills.
  EXPECT_TRUE(fs::is_directory(dir.path() / "cas" / "vek" / "vorbs"));
}

// One file-download permit: the second file waits, unregistered, until the first has been
// written whole; then it runs and both files come out byte for byte.
TEST(FileDownloadSessionTest, FilesBeyondThePermitCountWaitUnregistered) {
  test_support::TempDir dir{"vek-fds-permits"};
  config::VekConfig config;
  config.data.max_concurrent_file_downloads = 1;
  auto context = runtime::VekContext::with_config(config);
  ASSERT_TRUE(context.ok());
  auto cas = std::make_shared<testing::FakeCasClient>();
  // The file takes both chunks of its vorb, 40 + 60 = 100 bytes; the second file below takes the
  // single chunk of 30. These sums are the sizes stated for the downloads.
  const core::DataHash first = cas->add_file({{cas->add_vorb({40, 60}), 0, 2}});
  const core::DataHash second = cas->add_file({{cas->add_vorb({30}), 0, 1}});
  auto session = FileDownloadSession::with_client(*context, cas);

  // Has to come before the first download starts, otherwise that file could finish and give its
  // permit back before the second one is queued.
  cas->hold_downloads();
  auto a = FileDownloadSession::download_file_background(
      session, VekFileInfo{100, first.hex(), std::nullopt}, dir.path() / "a.bin");
  ASSERT_TRUE(a.ok());
  const auto deadline = std::chrono::steady_clock::now() + testing::kFakeWait;
  // Waits until the first download has reached the client, which proves that it holds the permit.
  // Without this the second file could take the permit first and the counts below would be
  // reversed.
  while (cas->downloads_started() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(cas->downloads_started(), 0);
  auto b = FileDownloadSession::download_file_background(
      session, VekFileInfo{30, second.hex(), std::nullopt}, dir.path() / "b.bin");
  ASSERT_TRUE(b.ok());
  // The first file holds the only permit while its download is held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause above gives a wrongly admitted second file time to register. One item is the first
  // file alone; the second already has an id, in b->first, but no report under it yet.
  EXPECT_EQ(session->n_items(), 1u);
  EXPECT_FALSE(session->item_report(b->first).has_value());

  // Lets the first file finish, which returns the permit the second one is waiting for; joining
  // either of them before this line would block.
  cas->open_downloads();
  auto written_a = a->second.handle.join();
  auto written_b = b->second.handle.join();
  // Two layers of result: this one tells whether the task could be joined, the next two lines
  // whether the download itself succeeded. Hence the double dereference for the byte count.
  ASSERT_TRUE(written_a.ok() && written_b.ok());
  ASSERT_TRUE(written_a->ok()) << written_a->error().to_string();
  ASSERT_TRUE(written_b->ok()) << written_b->error().to_string();
  EXPECT_EQ(**written_a, 100u);
  EXPECT_EQ(**written_b, 30u);
  EXPECT_EQ(session->n_items(), 2u);
  EXPECT_EQ(read_bytes(dir.path() / "a.bin"), cas->file_bytes(first));
  EXPECT_EQ(read_bytes(dir.path() / "b.bin"), cas->file_bytes(second));
  // Both permits came back: a third file runs at once.
  EXPECT_EQ(context->common->file_download_semaphore->available(), 1u);
}

// A session on a remote endpoint reports its end to the endpoint's telemetry route: one
// summary at finalization, none again on a second finalization or when the session goes.
TEST(FileDownloadSessionTest, RemoteSessionSendsOneSummaryToItsEndpoint) {
  test_support::TempDir dir{"vek-fds-telemetry"};
  test_support::HttpTestServer cas;
  // The route must exist before the session is finalized, because that is when the summary is
  // posted.
  cas.route("POST", "/v1/telemetry",
            [](const test_support::RecordedRequest&) { return test_support::Reply::with_status(200); });
  config::VekConfig config;
  // Budgets a loaded machine does not run out of: a summary abandoned at its flush budget would
  // read as one never sent.
  config.telemetry.final_flush_timeout = config::Duration::from_secs(30);
  config.telemetry.request_timeout = config::Duration::from_secs(30);
  auto context = runtime::VekContext::with_config(config);
  ASSERT_TRUE(context.ok());
  SessionContext sc{cas.base_url(), {""}, std::nullopt, "sid", dir.path().string(), nullptr};
  auto tc = TranslatorConfig::create(*context, sc);
  ASSERT_TRUE(tc.ok());
  auto session = FileDownloadSession::create(*tc);
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  // A client for a remote endpoint carries telemetry; without it the request count below would
  // stay at zero for the wrong reason.
  ASSERT_NE((*session)->client()->transfer_telemetry(), nullptr);

  ASSERT_TRUE((*session)->finalize().ok());
  // Finalization waits for the delivery only so long; a slow machine may see it a bit later.
  (void)test_support::eventually([&] { return cas.request_count("/v1/telemetry") != 0; });
  // Exactly one, where the wait above would also have been satisfied by more.
  ASSERT_EQ(cas.request_count("/v1/telemetry"), 1u);
  const std::string body = cas.requests().back().body;
  EXPECT_NE(body.find(R"("event":"vek_download_summary")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("outcome":"ok")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("terminal":true)"), std::string::npos) << body;

  // The refused call asks for another outcome; had it sent a summary, the count at the end would
  // be two.
  EXPECT_FALSE((*session)->finalize_with(Outcome::kError, "network").ok());
  // Drops the test's reference, so that a summary sent while the session is torn down would be
  // seen too. The pause gives such a request time to arrive.
  session->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cas.request_count("/v1/telemetry"), 1u);
}

TEST(FileDownloadSessionTest, FinalizeOnlyOnce) {
  config::VekConfig config;
  auto context = runtime::VekContext::with_config(config);
  ASSERT_TRUE(context.ok());
  auto memory = simulation::MemoryClient::create(*context);
  ASSERT_TRUE(memory.ok());
  auto session = FileDownloadSession::with_client(*context, *memory);
  ASSERT_TRUE(session->finalize().ok());
  // The second call differs in outcome and is refused all the same: the first finalization settles
  // the result.
  auto again = session->finalize_with(Outcome::kError, "network");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Invalid operation: FileDownloadSession already finalized");
  auto refused = FileDownloadSession::download_file_background(
      session, VekFileInfo{std::nullopt, std::string(64, '0'), std::nullopt}, "/tmp/x");
  EXPECT_FALSE(refused.ok());
  // The refusal comes before anything is registered, so the session keeps no trace of the late
  // download.
  EXPECT_EQ(session->n_items(), 0u);
}

}  // namespace
}  // namespace vek::data
