/*
 * Checks how a download's progress becomes telemetry and when that telemetry is sent. The first
 * tests work on plain values: ratio rounding, the metrics built from an identity and a progress
 * snapshot, and their JSON form. The fixture tests then post through real telemetry objects to a
 * local HTTP server and parse the recorded bodies, covering numbered heartbeats, the single
 * closing summary and the download session that sends it. Posts travel in the background under a
 * shared in-flight counter, so a test waits for that counter to reach zero before it treats the
 * server's list as final.
 */
#include "vek/data/download_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "vek/client/http_client_builder.h"
#include "vek/client/telemetry_sink.h"
#include "vek/data/file_download_session.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/log_capture.h"
#include "vek/runtime/native/vek_runtime.h"

namespace vek::data {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;

// Id, host and a peak concurrency of 4 are fixed, so the duration is the one part of the identity
// a test varies. The JSON test expects these constants back literally.
TransferIdentity identity(uint64_t duration_ms) {
  return TransferIdentity{"0190f5a4-0000-7000-8000-000000000001", "cas.example.com", duration_ms,
                          4};
}

// The four byte counts share one type, so a swapped pair still compiles: the order is logical
// total, logical done, transfer total, transfer done. A rate left out stays empty, which the
// metrics report as 0.
GroupProgressSnapshot snapshot(uint64_t total, uint64_t total_done, uint64_t transfer,
                               uint64_t transfer_done, std::optional<double> rate = {}) {
  GroupProgressSnapshot s;
  s.total_bytes = total;
  s.total_bytes_completed = total_done;
  s.transfer_bytes = transfer;
  s.transfer_bytes_completed = transfer_done;
  s.transfer_rate = rate;
  return s;
}

// Dividing by zero gives infinity or NaN, for which JSON has no number, so the expected result
// there is 0. The 1/32 rows pin the tie rule: 0.03125 is 312.5 ten-thousandths and must become
// 313, where rounding halves to even would give 312. The negative row mirrors it to -313.
TEST(RoundedRatio, FourDecimalsHalvesAwayFromZeroAndZeroWhenNotFinite) {
  struct Case {
    double numerator;
    double denominator;
    double expected;
  };
  const Case cases[] = {
      {1e9, 3000, 333333.3333},
      {2e9, 3000, 666666.6667},
      {1, 32, 0.0313},  // 312.5 ten-thousandths: the half goes up
      {-1, 32, -0.0313},
      {5, 2, 2.5},
      {1, 0, 0},
      {0, 0, 0},
      {-1, 0, 0},
  };
  for (const Case& c : cases) {
    // The cases carry no name, so the operands identify the failing one.
    SCOPED_TRACE(std::to_string(c.numerator) + " / " + std::to_string(c.denominator));
    EXPECT_DOUBLE_EQ(rounded_ratio(c.numerator, c.denominator), c.expected);
  }
}

// The rates count completed bytes, not totals. In the first case 1,000,000 transfer bytes in 3000
// ms give 333333.3333 per second, and 2,000,000 logical bytes give 666666.6667. Expansion is
// logical done over transfer done, 2,000,000 / 1,000,000 = 2.0; the totals would have given about
// 2.67.
TEST(DownloadMetricsValues, ComputedFromSnapshotAndIdentity) {
  struct Case {
    const char* name;
    uint64_t duration_ms;
    // Logical and transfer counts differ in most cases, so a formula that reads the wrong pair is
    // caught.
    GroupProgressSnapshot snap;
    double throughput;
    double logical;
    double ewma;
    double expansion;
  };
  const Case cases[] = {
      {"whole transfer", 3000, snapshot(4'000'000, 2'000'000, 1'500'000, 1'000'000, 1234.56789),
       333333.3333, 666666.6667, 1234.5679, 2.0},
      {"no time passed", 0, snapshot(10, 10, 5, 5, 7.0), 0, 0, 7.0, 2.0},
      {"nothing transferred", 1000, snapshot(10, 0, 0, 0), 0, 0, 0, 0},
      {"no rate yet", 2000, snapshot(8, 3, 8, 1), 0.5, 1.5, 0, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After the snapshot come the file count, outcome, error class, sequence number and the
    // terminal flag; here they are filler, since the checks below look at the computed numbers and
    // the copied byte counts.
    DownloadMetrics m = DownloadMetrics::create(identity(c.duration_ms), c.snap, 2,
                                                Outcome::kInProgress, "none", 3, false);
    EXPECT_DOUBLE_EQ(m.common.throughput_bps, c.throughput);
    EXPECT_DOUBLE_EQ(m.common.logical_throughput_bps, c.logical);
    // The rate is taken from the snapshot instead of being computed, but gets the same
    // four-decimal rounding: 1234.56789 becomes 1234.5679.
    EXPECT_DOUBLE_EQ(m.common.ewma_throughput_bps, c.ewma);
    EXPECT_DOUBLE_EQ(m.expansion_ratio, c.expansion);
    EXPECT_EQ(m.common.total_bytes, c.snap.total_bytes);
    EXPECT_EQ(m.common.transfer_bytes_completed, c.snap.transfer_bytes_completed);
  }
}

// These strings are what the JSON carries under "outcome", so renaming an enumerator must leave
// them unchanged.
TEST(DownloadMetricsValues, OutcomeTexts) {
  const std::pair<Outcome, const char*> cases[] = {{Outcome::kOk, "ok"},
                                                   {Outcome::kError, "error"},
                                                   {Outcome::kCancelled, "cancelled"},
                                                   {Outcome::kAborted, "aborted"},
                                                   {Outcome::kDropped, "dropped"},
                                                   {Outcome::kInProgress, "in_progress"}};
  for (const auto& [outcome, text] : cases) EXPECT_EQ(outcome_text(outcome), text);
}

// Uses the numbers of the "whole transfer" case above, without a rate, so the figures in the text
// can be checked against that table.
TEST(DownloadMetricsJson, SortedKeysAndExactValues) {
  DownloadMetrics m =
      DownloadMetrics::create(identity(3000), snapshot(4'000'000, 2'000'000, 1'500'000, 1'000'000),
                              2, Outcome::kError, "network", 0, true);
  const json v = to_value(m);
  const std::string text = v.dump();

  // The whole key list is compared, so a key that is added, dropped or renamed fails here. It also
  // shows that the fields held in the nested common part come out flat, beside the download's own.
  const std::vector<std::string> order = {"arch",
                                          "client_version",
                                          "cpu_count",
                                          "direction",
                                          "duration_ms",
                                          "endpoint_host",
                                          "error_class",
                                          "ewma_throughput_bps",
                                          "expansion_ratio",
                                          "logical_throughput_bps",
                                          "n_files",
                                          "os",
                                          "outcome",
                                          "peak_concurrency",
                                          "schema_version",
                                          "seq",
                                          "terminal",
                                          "throughput_bps",
                                          "total_bytes",
                                          "total_bytes_completed",
                                          "transfer_bytes",
                                          "transfer_bytes_completed",
                                          "transfer_id"};
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);
  // rfind with position 0 can match only at the very start, which makes it a starts-with check.
  EXPECT_EQ(text.rfind(R"({"arch":)", 0), 0u);
  // The closing brace belongs to the searched text, so this also proves that transfer_id is the
  // last key.
  EXPECT_NE(text.find(R"("transfer_id":"0190f5a4-0000-7000-8000-000000000001"})"),
            std::string::npos);

  // The fragment stops before "os" and the next one starts after it, because that value depends on
  // the machine running the test. The missing rate must be written as 0.0, a float, and not as 0.
  const std::string expected_tail =
      R"("direction":"download","duration_ms":3000,"endpoint_host":"cas.example.com",)"
      R"("error_class":"network","ewma_throughput_bps":0.0,"expansion_ratio":2.0,)"
      R"("logical_throughput_bps":666666.6667,"n_files":2,)";
  EXPECT_NE(text.find(expected_tail), std::string::npos) << text;
  EXPECT_NE(text.find(R"("outcome":"error","peak_concurrency":4,"schema_version":1,"seq":0,)"
                      R"("terminal":true,"throughput_bps":333333.3333,"total_bytes":4000000,)"
                      R"("total_bytes_completed":2000000,"transfer_bytes":1500000,)"
                      R"("transfer_bytes_completed":1000000,)"),
            std::string::npos)
      << text;
  // Written as a literal, so a change of the reported client version has to be made here too.
  EXPECT_EQ(v["client_version"], "1.7.0");
  EXPECT_EQ(v["cpu_count"], std::thread::hardware_concurrency());
  // nlohmann::json compares numbers by value across its number types, so the equality checks would
  // not notice a changed type; signedness and floatness need checks of their own.
  EXPECT_TRUE(v["cpu_count"].is_number_unsigned());
  EXPECT_TRUE(v["ewma_throughput_bps"].is_number_float());
#if defined(__linux__)
  EXPECT_EQ(v["os"], "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(v["arch"], "x86_64");
#endif
}

// The byte 0xFF cannot occur in valid UTF-8, and nlohmann::json throws when it dumps such a string
// by default. The test expects to_value to turn that into an empty object and a log line, so that
// bad text in a metric does not surface as an exception in the download.
TEST(DownloadMetricsJson, UnwritablePayloadBecomesAnEmptyObject) {
  vek::testing::LogCapture logs;
  DownloadMetrics m = DownloadMetrics::create(identity(1), snapshot(0, 0, 0, 0), 0, Outcome::kOk,
                                              "bad\xFF", 0, true);
  EXPECT_EQ(to_value(m), json::object());
  bool logged = false;
  for (const auto& line : logs.lines()) {
    // Other lines may be logged too; one matching line is enough.
    logged |= line.text.find("failed to serialize telemetry metrics") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A CAS client that only answers for its telemetry.
class TelemetryOnlyClient final : public api::Client {
 public:
  // Null is a valid argument and stands for a client that has no telemetry. Otherwise the client
  // shares ownership, so telemetry handed over directly lives at least as long as the client.
  explicit TelemetryOnlyClient(std::shared_ptr<client::TransferTelemetry> telemetry)
      : telemetry_(std::move(telemetry)) {}

  api::ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash&) override {
    return refuse();
  }
  api::ClientResult<std::optional<api::QueryReconstructionResponseV2>> get_reconstruction(
      const core::DataHash&, std::optional<api::FileRange>, std::stop_token) override {
    return refuse();
  }
  api::ClientResult<api::BatchQueryReconstructionResponse> batch_get_reconstruction(
      const std::vector<core::DataHash>&) override {
    return refuse();
  }
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_download_permit() override {
    return refuse();
  }
  api::ClientResult<api::TermData> get_file_term_data(std::unique_ptr<api::URLProvider>,
                                                      std::unique_ptr<api::ConnectionPermit>,
                                                      api::ProgressCallback,
                                                      std::optional<std::uint64_t>) override {
    return refuse();
  }
  api::ClientResult<std::optional<api::SharedBytes>> query_for_global_dedup_shard(
      const std::string&, const core::DataHash&) override {
    return refuse();
  }
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_upload_permit() override {
    return refuse();
  }
  api::ClientResult<void> upload_shard(api::SharedBytes, std::unique_ptr<api::ConnectionPermit>,
                                       api::ShardProgressCallback) override {
    return refuse();
  }
  api::ClientResult<std::uint64_t> upload_vorb(const std::string&, api::SerializedVorbObject,
                                               api::ProgressCallback,
                                               std::unique_ptr<api::ConnectionPermit>) override {
    return refuse();
  }
  api::ClientResult<api::FileChunkHashesResponse> get_file_chunk_hashes(
      const core::DataHash&, std::vector<api::FileRange>) override {
    return refuse();
  }
  // The one override with a real answer; telemetry_of gets its result from here.
  std::shared_ptr<client::TransferTelemetry> transfer_telemetry() const override {
    return telemetry_;
  }

 private:
  // Returns the bare error wrapper, which converts to the result type of each override, so one
  // helper serves them all.
  static common::Err<api::ClientError> refuse() {
    return common::err(api::ClientError::other("not served"));
  }
  std::shared_ptr<client::TransferTelemetry> telemetry_;
};

// What a heartbeat reads of a download session.
class FakeSession {
 public:
  // Snapshot and item count never change, so heartbeat bodies can be compared with constants
  // however many are sent.
  explicit FakeSession(GroupProgressSnapshot snap, size_t items) : snap_(snap), items_(items) {}
  GroupProgressSnapshot report() {
    ++reports;
    return snap_;
  }
  size_t n_items() const { return items_; }
  // Atomic because a test polls it while a heartbeat may be calling report on another thread.
  std::atomic<int> reports{0};

 private:
  GroupProgressSnapshot snap_;
  size_t items_;
};

// make must run before a test uses context_, since it fills in both the runtime and the context.
// The server's request list grows for the whole test, so tests that call make repeatedly compare
// against an earlier count or filter by event.
class DownloadTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server records each request it gets, and posted reads the bodies from there; the 204
    // merely ends the exchange with a success status.
    server_.route("POST", client::kTelemetryPath,
                  [](const RecordedRequest&) { return Reply::with_status(204); });
  }
  // The order matters: posts still under way need the server to answer them, so they are drained
  // before it stops. The counter is shared beyond this fixture, and a leftover post would disturb
  // the next test's waits; the expectation reports a drain that ran out of its 10 seconds.
  void TearDown() override {
    client::drain_in_flight(client::telemetry_in_flight(), 10s);
    EXPECT_EQ(client::telemetry_in_flight().load(), 0u);
    server_.stop();
  }

  std::shared_ptr<client::TransferTelemetry> make(bool fast_heartbeat = false) {
    config::VekConfig config;
    // With 1 ms for both the initial delay and the interval, heartbeats start almost at once and a
    // test needs no long wait.
    if (fast_heartbeat) {
      config.telemetry.heartbeat_after = config::Duration::from_millis(1);
      config.telemetry.heartbeat_interval = config::Duration::from_millis(1);
    }
    // Created on the first call and reused after that, so a later call's config reaches the new
    // context but not the runtime.
    if (!runtime_) runtime_ = std::move(runtime::VekRuntime::create(config)).value();
    context_ = runtime::VekContext::create(config, runtime_);
    auto http = client::build_http_client(context_, "sid", std::nullopt, nullptr);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_TRUE(http.ok());
    return client::TransferTelemetry::maybe_new(context_, server_.base_url(), "sid", false,
                                                std::move(http).value(), nullptr);
  }

  // Bodies come in the order the server recorded them, which need not be the order they were sent
  // in. A body that is not valid JSON makes parse throw, which gtest reports as a failure.
  std::vector<json> posted() {
    std::vector<json> out;
    for (const RecordedRequest& r : server_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  HttpTestServer server_;
  std::shared_ptr<runtime::VekRuntime> runtime_;
  runtime::VekContext context_;
};

TEST_F(DownloadTelemetryTest, SummaryCarriesTheTelemetrysIdentity) {
  auto telemetry = make();
  ASSERT_NE(telemetry, nullptr);
  telemetry->raise_peak_concurrency(6);
  const TransferIdentity id = TransferIdentity::of(*telemetry);
  EXPECT_EQ(id.transfer_id, telemetry->transfer_id());
  EXPECT_EQ(id.endpoint_host, "127.0.0.1");
  EXPECT_EQ(id.peak_concurrency, 6u);

  json v =
      download_metrics(*telemetry, snapshot(10, 10, 4, 4), 1, Outcome::kCancelled, "cancelled");
  EXPECT_EQ(v["terminal"], true);
  // Summaries carry number 0, while heartbeats count from 1, so the two cannot collide.
  EXPECT_EQ(v["seq"], 0);
  EXPECT_EQ(v["direction"], "download");
  EXPECT_EQ(v["outcome"], "cancelled");
  EXPECT_EQ(v["error_class"], "cancelled");
  EXPECT_EQ(v["transfer_id"], telemetry->transfer_id());
  EXPECT_EQ(v["endpoint_host"], "127.0.0.1");
  EXPECT_EQ(v["peak_concurrency"], 6);
  EXPECT_EQ(v["n_files"], 1);
  // The duration is read afresh for the metrics, after id was taken, so it can be equal or larger
  // but not smaller.
  EXPECT_GE(v["duration_ms"].get<uint64_t>(), id.duration_ms);
}

// The outcome follows the completion flag, not the byte counts: the same 15 of 20 bytes give
// "dropped" with false and "ok" with true.
TEST_F(DownloadTelemetryTest, AbandonedGroupSendsOneSummary) {
  struct Case {
    const char* name;
    bool all_complete;
    const char* outcome;
  };
  for (const Case& c : {Case{"unfinished item", false, "dropped"}, Case{"all done", true, "ok"}}) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier rounds, so arrivals are counted from here.
    const size_t before = server_.requests().size();
    // Each round needs fresh telemetry, because one that has sent its summary refuses another.
    auto telemetry = make();
    TelemetryOnlyClient cas(telemetry);
    EXPECT_EQ(telemetry_of(cas), telemetry);
    emit_download_abandoned(cas, snapshot(20, 15, 20, 15), 2, c.all_complete);
    emit_download_abandoned(cas, snapshot(20, 20, 20, 20), 2, true);  // a second one is dropped
    ASSERT_TRUE(eventually([&] { return server_.requests().size() == before + 1; }));
    // A wrongly sent second summary could still be on its way when the first arrives. Waiting for
    // zero in flight gives it time to land before the count is checked again.
    ASSERT_TRUE(eventually([&] { return client::telemetry_in_flight().load() == 0; }));
    EXPECT_EQ(server_.requests().size(), before + 1);
    const json body = posted().back();
    EXPECT_EQ(body["event"], "vek_download_summary");
    EXPECT_EQ(body["metrics"]["outcome"], c.outcome);
    EXPECT_EQ(body["metrics"]["error_class"], "none");
    EXPECT_EQ(body["metrics"]["terminal"], true);
    EXPECT_EQ(body["metrics"]["seq"], 0);
    EXPECT_EQ(body["metrics"]["n_files"], 2);
    // The second call reported 20 bytes, so 15 proves that the first summary was the one sent.
    EXPECT_EQ(body["metrics"]["total_bytes_completed"], 15);
  }

  // Without telemetry nothing is sent.
  TelemetryOnlyClient silent(nullptr);
  EXPECT_EQ(telemetry_of(silent), nullptr);
  const size_t before = server_.requests().size();
  emit_download_abandoned(silent, snapshot(1, 0, 1, 0), 1, false);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(DownloadTelemetryTest, HeartbeatsReportProgressUntilTheSessionGoes) {
  auto telemetry = make(true);
  std::weak_ptr<client::TransferTelemetry> watch = telemetry;
  auto session = std::make_shared<FakeSession>(snapshot(100, 40, 80, 30, 12.5), 3);
  start_download_heartbeat(context_, session, telemetry);
  // Three posts show that the heartbeat repeats and does not fire just once.
  ASSERT_TRUE(eventually([&] { return server_.requests().size() >= 3; }));

  // The heartbeat's source keeps the telemetry alive; the session it holds only weakly.
  telemetry.reset();
  EXPECT_FALSE(watch.expired());
  std::weak_ptr<FakeSession> session_watch = session;
  session.reset();
  // Polled, because a heartbeat in the middle of a tick may briefly hold a strong reference to the
  // session.
  EXPECT_TRUE(eventually([&] { return session_watch.expired(); }));
  // Once the heartbeat notices the session is gone it ends and lets the telemetry go.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  // The heartbeat may have ended with its last posts still travelling, so the bodies are read only
  // once none is in flight.
  ASSERT_TRUE(eventually([&] { return client::telemetry_in_flight().load() == 0; }));

  std::vector<json> bodies = posted();
  std::vector<uint64_t> seqs;
  for (const json& b : bodies) {
    EXPECT_EQ(b["event"], "vek_transfer_heartbeat");
    const json& m = b["metrics"];
    EXPECT_EQ(m["outcome"], "in_progress");
    EXPECT_EQ(m["error_class"], "none");
    EXPECT_EQ(m["terminal"], false);
    EXPECT_EQ(m["n_files"], 3);
    EXPECT_EQ(m["transfer_bytes_completed"], 30);
    EXPECT_DOUBLE_EQ(m["ewma_throughput_bps"].get<double>(), 12.5);
    seqs.push_back(m["seq"].get<uint64_t>());
  }
  // Numbered from 1, each number once (a heartbeat refused by a full in-flight bound is lost
  // with its number).
  std::sort(seqs.begin(), seqs.end());
  // Must stop the test here, as front() on an empty vector is undefined.
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), 1u);
  // In sorted order equal numbers are neighbours, so this finds duplicates while allowing gaps.
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
}

TEST_F(DownloadTelemetryTest, NoHeartbeatAfterTheSummary) {
  auto telemetry = make(true);
  std::weak_ptr<client::TransferTelemetry> watch = telemetry;
  auto session = std::make_shared<FakeSession>(snapshot(1, 1, 1, 1), 1);
  start_download_heartbeat(context_, session, telemetry);
  // Makes sure the heartbeat is really running before the summary is sent; otherwise the test
  // could pass without ever stopping one.
  ASSERT_TRUE(eventually([&] { return session->reports.load() >= 1; }));
  telemetry->emit_terminal(kDownloadSummaryEvent, download_metrics(*telemetry, session->report(), 1,
                                                                   Outcome::kOk, "none"));
  // Drops the test's own reference, so that watch can expire only when the heartbeat has released
  // its one.
  telemetry.reset();
  // The heartbeat ended (and released the telemetry) although the session lives on.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  ASSERT_TRUE(eventually([&] { return client::telemetry_in_flight().load() == 0; }));
  // Taken after the heartbeat let go of the telemetry. The call to report that built the summary
  // is already included, so a further increase could come only from a heartbeat.
  const int reports = session->reports.load();
  std::vector<json> bodies = posted();
  ASSERT_FALSE(bodies.empty());
  size_t summaries = 0;
  // The comparison adds 1 for a summary and 0 for a heartbeat; how many heartbeats got through
  // before the summary is left open.
  for (const json& b : bodies) summaries += b["event"] == "vek_download_summary";
  EXPECT_EQ(summaries, 1u);
  EXPECT_EQ(session->reports.load(), reports);

  // Without telemetry no heartbeat starts at all.
  auto quiet = std::make_shared<FakeSession>(snapshot(1, 0, 1, 0), 1);
  start_download_heartbeat(context_, quiet, nullptr);
  EXPECT_EQ(quiet->reports.load(), 0);
}


TEST_F(DownloadTelemetryTest, DownloadSessionSendsOneSummaryFinalizedOrDropped) {
  // Filters by event, so the counts below stay right even if a heartbeat is posted in between.
  auto summaries = [&] {
    std::vector<json> out;
    for (const json& b : posted()) {
      if (b["event"] == "vek_download_summary") out.push_back(b["metrics"]);
    }
    return out;
  };
  {
    // The client takes over the only reference to the telemetry. make also sets context_, which
    // the next line passes to the session.
    auto cas = std::make_shared<TelemetryOnlyClient>(make());
    auto session = FileDownloadSession::with_client(context_, cas);
    ASSERT_TRUE(session->finalize_with(Outcome::kCancelled, "cancelled").ok());
    // Neither a second finalization nor the release sends anything more.
    EXPECT_FALSE(session->finalize().ok());
  }
  // The session is gone at this point, so a summary sent on its release would already be counted
  // or in flight.
  ASSERT_TRUE(eventually([&] { return client::telemetry_in_flight().load() == 0; }));
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0]["outcome"], "cancelled");
  EXPECT_EQ(summaries()[0]["error_class"], "cancelled");

  {
    // Released unfinalized with an unfinished item: "dropped".
    auto cas = std::make_shared<TelemetryOnlyClient>(make());
    auto session = FileDownloadSession::with_client(context_, cas);
    test_support::TempDir dir{"vek-telemetry-session"};
    auto started = FileDownloadSession::download_file_background(
        session, VekFileInfo{std::nullopt, std::string(64, '0'), std::nullopt}, dir.path() / "x");
    ASSERT_TRUE(started.ok());
    // Two results are nested here: the outer one says whether the task ran to its end, the inner
    // one whether the download succeeded.
    auto outcome = started->second.handle.join();
    ASSERT_TRUE(outcome.ok());
    EXPECT_FALSE(outcome.value().ok());  // the client refuses every query
    // A failed item still counts, which is where the n_files of 1 in the summary comes from.
    EXPECT_EQ(session->n_items(), 1u);
  }
  ASSERT_TRUE(eventually([&] { return summaries().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return client::telemetry_in_flight().load() == 0; }));
  // Index 1 is reliably the second session's summary, because the first had arrived before that
  // session was created.
  EXPECT_EQ(summaries()[1]["outcome"], "dropped");
  // The class stays "none" although the item failed: a dropped session reports no error of its
  // own.
  EXPECT_EQ(summaries()[1]["error_class"], "none");
  EXPECT_EQ(summaries()[1]["n_files"], 1);
}

}  // namespace
}  // namespace vek::data
