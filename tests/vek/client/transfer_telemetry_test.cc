/*
 * Drives transfer telemetry from the emit calls down to a local HTTP server, and judges the
 * outcome by the requests recorded there and by captured log lines. The fixture makes a fresh
 * context and client for each telemetry object it builds, over one runtime per test. To look at
 * the state while a send is pending, a test routes requests into a gate that holds them until it
 * is opened. The count of requests in flight belongs to the whole process, so each fixture test
 * has to bring it back to 0 before the next one starts. Heartbeat tests detect the end of the
 * background task through a weak pointer to something its metrics source owns.
 */
#include "vek/client/transfer_telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/http_test_server.h"
#include "vek/client/http_client_builder.h"
#include "vek/client/telemetry_sink.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/log_capture.h"
#include "vek/runtime/native/vek_runtime.h"

namespace vek::client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::eventually;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;

// Longest time the gate holds a request and the longest TearDown waits for pending sends; reaching
// it means something went wrong, not that a test is slow.
constexpr auto kBound = 10s;
// Given both to the client, which sends it as a header, and to the telemetry, which puts it in the
// body.
constexpr const char* kSessionId = "0190f5a4-1111-7222-8333-444455556666";

// Plain substring search over the rendered lines. Many needles run across the closing quote of the
// message into the event field, so they depend on the order and quoting of the rendered fields as
// well.
bool logged(const vek::testing::LogCapture& logs, const std::string& needle) {
  for (const auto& line : logs.lines()) {
    if (line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

size_t logged_count(const vek::testing::LogCapture& logs, const std::string& needle) {
  size_t n = 0;
  // The comparison adds 0 or 1, so this counts lines, not occurrences: a line that holds the
  // needle twice counts once.
  for (const auto& line : logs.lines()) n += line.text.find(needle) != std::string::npos;
  return n;
}

// A server handler that holds every request until the test opens the gate (or
// the bound runs out), and says afterwards whether it ever had to wait out the bound.
class Gate {
 public:
  // Runs on a server thread. Waiting releases the mutex, so further requests can enter and the
  // test can call held() or open() meanwhile.
  Reply hold(int status = 200) {
    std::unique_lock lock(mu_);
    ++held_;
    changed_.notify_all();
    // The predicate is tested before sleeping, so a request that comes after open() passes
    // straight through, and a spurious wake-up lets nothing out. A false result means the gate was
    // still closed when the bound ran out.
    if (!changed_.wait_for(lock, kBound, [&] { return open_; })) timed_out_ = true;
    return Reply::with_status(status);
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Closes the gate again for the next case.
  void reset() {
    // Call it once the held requests have left: a handler that was woken but has not yet looked at
    // open_ would find it false again and go on waiting.
    std::lock_guard lock(mu_);
    open_ = false;
    held_ = 0;
    timed_out_ = false;
  }
  int held() {
    std::lock_guard lock(mu_);
    // Requests that have entered since the last reset. The number does not fall when they are let
    // go, so it tells what arrived, not what is still waiting.
    return held_;
  }
  bool timed_out() {
    std::lock_guard lock(mu_);
    return timed_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0;
  bool timed_out_ = false;
};

// The defaults put the first heartbeat 300 s away, so a test that does not shorten the delay sees
// just the events it emits itself.
struct TelemetrySettings {
  config::Duration heartbeat_after = config::Duration::from_secs(300);
  config::Duration heartbeat_interval = config::Duration::from_secs(300);
  config::Duration final_flush_timeout = config::Duration::from_secs(2);
  config::Duration request_timeout = config::Duration::from_secs(5);
  size_t max_in_flight = 32;
  bool enabled = true;
};

// Budgets that a loaded machine does not run out of, for tests that count what reached the
// server: a send abandoned at its budget would read as one that was never made.
TelemetrySettings unhurried() {
  TelemetrySettings s;
  s.final_flush_timeout = config::Duration::from_secs(30);
  s.request_timeout = config::Duration::from_secs(30);
  return s;
}

class TransferTelemetryTest : public ::testing::Test {
 protected:
  // The default answer for telemetry; tests that need another one install a gate or a script over
  // it.
  void SetUp() override {
    server_.route("POST", kTelemetryPath,
                  [](const RecordedRequest&) { return Reply::with_status(200); });
  }

  void TearDown() override {
    // Nothing a test started may outlive it: the process-wide count must go back to 0.
    drain_in_flight(telemetry_in_flight(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
    // The drain also returns when its time is up, so the count needs a check of its own.
    EXPECT_EQ(telemetry_in_flight().load(), 0u);
    // Stopped after the drain, because a send still under way would otherwise fail on a vanished
    // server.
    server_.stop();
  }

  runtime::VekContext make_context(const TelemetrySettings& s) {
    config::VekConfig config;
    config.telemetry.enabled = s.enabled;
    config.telemetry.heartbeat_after = s.heartbeat_after;
    config.telemetry.heartbeat_interval = s.heartbeat_interval;
    config.telemetry.final_flush_timeout = s.final_flush_timeout;
    config.telemetry.request_timeout = s.request_timeout;
    config.telemetry.max_in_flight = s.max_in_flight;
    // Created on first use, from the settings of that first call. Later calls in the same test get
    // a context with their own settings over this same runtime, which is what lets two telemetry
    // objects share it.
    if (!runtime_) {
      auto made = runtime::VekRuntime::create(config);
      EXPECT_TRUE(made.ok());
      runtime_ = std::move(made).value();
    }
    return runtime::VekContext::create(config, runtime_);
  }

  // Returns null when maybe_new refuses. The custom headers go to the client, which sends them,
  // and to the telemetry, which looks for a User-Agent among them.
  std::shared_ptr<TransferTelemetry> make(const TelemetrySettings& s = {},
                                          CustomHeaders custom_headers = nullptr,
                                          std::optional<std::string> endpoint = std::nullopt) {
    // Replaces the fixture's context, so after a second call context_ belongs to the newer
    // telemetry object.
    context_ = make_context(s);
    auto client = build_http_client(context_, kSessionId, std::nullopt, custom_headers);
    EXPECT_TRUE(client.ok());
    // The default endpoint ends in /cas on purpose: the events still have to arrive at the
    // telemetry path on the same host and port.
    return TransferTelemetry::maybe_new(context_, endpoint.value_or(server_.base_url() + "/cas"),
                                        kSessionId, false, std::move(client).value(),
                                        custom_headers);
  }

  // Bodies in the order the server recorded them. Parsing throws on malformed JSON, which fails
  // the calling test.
  std::vector<json> posted_bodies() {
    std::vector<json> out;
    for (const RecordedRequest& r : server_.requests()) {
      if (r.path == kTelemetryPath) out.push_back(json::parse(r.body));
    }
    return out;
  }

  // Routes telemetry to a gate that lives as long as the server.
  Gate& hold_requests() {
    // Takes the place of the immediate 200 from SetUp, so it has to be called before the test
    // emits anything.
    server_.route("POST", kTelemetryPath, [this](const RecordedRequest&) { return gate_.hold(); });
    return gate_;
  }

  // Declared first and so destroyed last: lines logged while the runtime and the server go down
  // are still captured.
  vek::testing::LogCapture logs_;
  Gate gate_;  // destroyed after the server that calls it
  HttpTestServer server_;
  std::shared_ptr<runtime::VekRuntime> runtime_;
  runtime::VekContext context_;
};

TEST(TelemetryTarget, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* endpoint;
    std::optional<std::string> url;
    std::string host;
  };
  // Path, query and fragment are dropped and the scheme is lower-cased. A port stays in the URL
  // unless it is the scheme's default: 9443 is kept, 443 on https is not. The host leaves out the
  // port but keeps the brackets of an IPv6 address. Other schemes, a missing scheme and an empty
  // host give no target.
  const Case cases[] = {
      {"https://cas.example.com/api/v2?x=1&y=2#part", "https://cas.example.com/v1/telemetry",
       "cas.example.com"},
      {"http://127.0.0.1:8080/cas", "http://127.0.0.1:8080/v1/telemetry", "127.0.0.1"},
      {"HTTPS://cas.example.com:9443", "https://cas.example.com:9443/v1/telemetry",
       "cas.example.com"},
      {"https://cas.example.com:443/x", "https://cas.example.com/v1/telemetry", "cas.example.com"},
      {"http://[::1]:81/", "http://[::1]:81/v1/telemetry", "[::1]"},
      {"local:///tmp/cas", std::nullopt, ""},
      {"memory://", std::nullopt, ""},
      {"ftp://cas.example.com/", std::nullopt, ""},
      {"cas.example.com", std::nullopt, ""},
      {"https://", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::optional<TelemetryTarget> target = telemetry_target(c.endpoint);
    // Presence is compared first, so that both optionals hold a value when they are dereferenced
    // below; rows that expect a refusal end at the continue.
    ASSERT_EQ(target.has_value(), c.url.has_value());
    if (!target) continue;
    EXPECT_EQ(target->url, *c.url);
    EXPECT_EQ(target->host, c.host);
  }
}

TEST(TelemetryEnvelope, SerializesExactKeysInOrder) {
  // The five outer keys have to appear in a fixed order, while the metrics come out sorted, as
  // nlohmann's default object type keeps its keys: b, a goes in and a, b comes out.
  TelemetryEnvelope envelope{"2025-01-31T09:05:07.042Z", "vek_download_summary", "sid", "agent/1",
                             json{{"b", 1}, {"a", "x"}}};
  auto text = envelope.serialize();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"({"time":"2025-01-31T09:05:07.042Z","event":"vek_download_summary",)"
            R"("session_id":"sid","user_agent":"agent/1","metrics":{"a":"x","b":1}})");

  // These two bytes are not valid UTF-8, which the JSON library refuses to dump. The failure has
  // to come back as an error result and not as an exception.
  envelope.metrics = json{{"bad", std::string("\xff\xfe")}};
  EXPECT_FALSE(envelope.serialize().ok());
}

TEST(TelemetryEnvelope, TimeIsUtcWithMilliseconds) {
  using namespace std::chrono;
  // 1738314307 s is 2025-01-31 09:05:07 UTC. The 42 ms check the zero padding to three digits, and
  // the epoch below checks that .000 is written out.
  const auto instant = system_clock::time_point(seconds(1738314307) + milliseconds(42));
  EXPECT_EQ(rfc3339_millis(instant), "2025-01-31T09:05:07.042Z");
  EXPECT_EQ(rfc3339_millis(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000Z");

  auto stamped = TelemetryEnvelope::create("e", "s", "u", json::object());
  // The current time is unknown, so only the shape is checked: 10 characters of date, T, 8 of
  // time, a dot, 3 digits and Z make 24, with T at index 10 and the dot at 19.
  ASSERT_EQ(stamped.time.size(), 24u);
  EXPECT_EQ(stamped.time.back(), 'Z');
  EXPECT_EQ(stamped.time[10], 'T');
  EXPECT_EQ(stamped.time[19], '.');
}

TEST_F(TransferTelemetryTest, MaybeNewRefusesWhatCannotCarryTelemetry) {
  struct Case {
    const char* name;
    bool off;
    bool enabled;
    std::optional<std::string> endpoint;
  };
  // Either switch is enough to refuse: the argument (off) with telemetry enabled, or the setting
  // (enabled) without the argument. The last three rows have both switches on and fail on the
  // endpoint alone.
  const Case cases[] = {
      {"off", true, true, std::nullopt},
      {"disabled", false, false, std::nullopt},
      {"local scheme", false, true, "local:///tmp/cas"},
      {"memory", false, true, "memory://"},
      {"no url", false, true, "not a url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetrySettings s;
    s.enabled = c.enabled;
    context_ = make_context(s);
    // Made anew for every row because maybe_new takes the client by move.
    auto client = build_http_client(context_, kSessionId, std::nullopt, nullptr);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(TransferTelemetry::maybe_new(context_, c.endpoint.value_or(server_.base_url()),
                                           kSessionId, c.off, std::move(client).value(), nullptr),
              nullptr);
  }
}

TEST_F(TransferTelemetryTest, NewTelemetryHasIdentity) {
  auto telemetry = make();
  ASSERT_NE(telemetry, nullptr);
  EXPECT_EQ(telemetry->session_id(), kSessionId);
  EXPECT_EQ(telemetry->endpoint_host(), "127.0.0.1");
  // The /cas of the endpoint is gone: the sink posts to the telemetry path at the root of the
  // server.
  EXPECT_EQ(telemetry->sink().url(), server_.base_url() + "/v1/telemetry");
  EXPECT_EQ(telemetry->user_agent(), "vek-client/1.7.0");
  const std::string& id = telemetry->transfer_id();
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the version digit and index 19 holds the
  // variant bits, so 7 followed by one of 8, 9, a or b marks version 7.
  EXPECT_EQ(id[14], '7');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // Compares the id with a lower-cased copy of itself, so upper-case hex digits would fail. The
  // cast to unsigned char is needed because std::tolower is undefined for negative values.
  EXPECT_EQ(id, [&] {
    std::string lower = id;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  // The session is the same, but each telemetry object draws a transfer id of its own.
  EXPECT_NE(make()->transfer_id(), id);
  EXPECT_FALSE(telemetry->terminal_sent());
  EXPECT_EQ(telemetry->peak_concurrency(), 0u);
  // The budget is read through a free function, not from the object: it reflects the default
  // final_flush_timeout of 2 s, in milliseconds.
  EXPECT_EQ(telemetry_flush_budget(), 2000u);
}

TEST_F(TransferTelemetryTest, UserAgentFromCustomHeadersOnlyWhenPrintable) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // A tab is accepted inside the value. An empty value, bytes outside ASCII and a control
  // character each bring back the built-in agent, just as a missing header does.
  const Case cases[] = {
      {std::nullopt, "vek-client/1.7.0"},
      {"model-tool/2.1 (linux)", "model-tool/2.1 (linux)"},
      {"with\ttab", "with\ttab"},
      {"", "vek-client/1.7.0"},
      {"caf\xc3\xa9/1", "vek-client/1.7.0"},
      {"bell\x07", "vek-client/1.7.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto headers = std::make_shared<http::HeaderList>();
    // An unrelated header is present in every row, so the lookup has to go by name and not by
    // position.
    headers->append("X-Other", "1");
    if (c.value) headers->append("User-Agent", *c.value);
    auto telemetry = make({}, headers);
    ASSERT_NE(telemetry, nullptr);
    EXPECT_EQ(telemetry->user_agent(), c.expected);
  }
}

TEST_F(TransferTelemetryTest, EventIsPostedAsJsonThroughTheClient) {
  auto headers = std::make_shared<http::HeaderList>();
  headers->append("User-Agent", "model-tool/2.1");
  headers->append("X-Custom", "yes");
  auto telemetry = make(unhurried(), headers);
  ASSERT_NE(telemetry, nullptr);
  telemetry->emit_terminal("vek_download_summary", json{{"n_files", 2}});

  // The awaited terminal event has arrived by the time the call returns.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/telemetry");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Vek-Session-Id"), kSessionId);
  EXPECT_EQ(r.header("X-Custom"), "yes");
  // Parsing sorts the keys, so the parsed body can prove names and values but not their order; the
  // two searches in the raw text further down do that.
  json body = json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(body.size(), 5u);
  EXPECT_EQ(body["event"], "vek_download_summary");
  EXPECT_EQ(body["session_id"], kSessionId);
  EXPECT_EQ(body["user_agent"], "model-tool/2.1");
  EXPECT_EQ(body["metrics"], (json{{"n_files", 2}}));
  // rfind with position 0 can match at the start only, which makes this a prefix test: time has to
  // be the first key.
  EXPECT_EQ(r.body.rfind(R"({"time":")", 0), 0u);
  EXPECT_NE(r.body.find(R"(","event":"vek_download_summary","session_id":)"), std::string::npos);
  EXPECT_TRUE(logged(logs_, "emitting telemetry"));
  EXPECT_TRUE(logged(logs_, "telemetry accepted"));
}

TEST_F(TransferTelemetryTest, AnswerStatusDecidesAcceptedOrRejected) {
  struct Case {
    int status;
    const char* line;
  };
  // Only the 2xx answers count as accepted. The 301 has to be reported with its own status, so the
  // redirect is treated as a refusal and not as a step to another address.
  const Case cases[] = {{200, "telemetry accepted"},
                        {204, "telemetry accepted"},
                        {301, "telemetry rejected; dropping"},
                        {404, "telemetry rejected; dropping"},
                        {503, "telemetry rejected; dropping"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Without this, a line left by an earlier row could satisfy the check for the current one.
    logs_.clear();
    server_.script("POST", kTelemetryPath, {Reply::with_status(c.status)});
    auto telemetry = make(unhurried());
    telemetry->emit_terminal("vek_download_summary", json::object());
    // The needle starts inside the message and runs through two fields, for example: telemetry
    // accepted" event="vek_download_summary" status="204".
    EXPECT_TRUE(logged(logs_, std::string(c.line) + "\" event=\"vek_download_summary\" status=\"" +
                                  std::to_string(c.status) + "\""));
  }
}

TEST_F(TransferTelemetryTest, SendFailureIsLoggedAndDropped) {
  // Started and stopped again just to obtain an address on which nothing listens any more.
  HttpTestServer gone;
  const std::string endpoint = gone.base_url();
  gone.stop();
  auto telemetry = make(unhurried(), nullptr, endpoint);
  ASSERT_NE(telemetry, nullptr);
  telemetry->emit_terminal("vek_download_summary", json::object());
  EXPECT_TRUE(logged(logs_, "telemetry send failed; dropping"));
  // The flag says that the one terminal event has been used up, not that it was delivered; a
  // failed send does not free it for another try.
  EXPECT_TRUE(telemetry->terminal_sent());
}

TEST_F(TransferTelemetryTest, StalledSinkNeverStallsTheSender) {
  Gate& gate = hold_requests();
  auto telemetry = make();
  for (int i = 0; i < 5; ++i) telemetry->emit_heartbeat(json{{"i", i}});
  telemetry->emit_terminal_detached("vek_download_summary", json::object());
  // Every emission above returned while the server still held its requests.
  ASSERT_TRUE(eventually([&] { return gate.held() >= 1; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
  // Shows that open() released the requests. Had a handler run into its bound, the emissions might
  // have returned late and the test still passed.
  EXPECT_FALSE(gate.timed_out());
  // Five heartbeats and one terminal event; the default bound of 32 leaves room for all of them.
  EXPECT_EQ(server_.request_count(kTelemetryPath), 6u);
}

TEST_F(TransferTelemetryTest, InFlightBoundDropsInsteadOfQueueing) {
  Gate& gate = hold_requests();
  TelemetrySettings s;
  s.max_in_flight = 2;
  auto telemetry = make(s);
  for (int i = 0; i < 5; ++i) telemetry->emit_heartbeat(json{{"i", i}});
  // Read without polling: the slot is taken, or the event dropped and logged, before
  // emit_heartbeat returns. With a bound of 2, five calls give 2 sends and 3 drops.
  EXPECT_EQ(telemetry_in_flight().load(), 2u);
  EXPECT_EQ(logged_count(logs_,
                         "dropping telemetry: 2 requests already in flight\" "
                         "event=\"vek_transfer_heartbeat\""),
            3u);
  // Waits until both requests are in the handler, so the final count of 2 is about requests that
  // really arrived.
  ASSERT_TRUE(eventually([&] { return gate.held() == 2; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
  EXPECT_EQ(server_.request_count(kTelemetryPath), 2u);

  // Slots freed by finished requests are taken again.
  telemetry->emit_heartbeat(json{{"i", 5}});
  ASSERT_TRUE(eventually([&] { return server_.request_count(kTelemetryPath) == 3; }));
}

TEST_F(TransferTelemetryTest, BoundIsSharedByEverySinkOfTheProcess) {
  Gate& gate = hold_requests();
  TelemetrySettings s;
  s.max_in_flight = 2;
  // Each sink has a bound of 2 and sends one heartbeat, yet the process is then full: both compare
  // the same counter with their own limit.
  auto first = make(s);
  auto second = make(s);
  first->emit_heartbeat(json::object());
  second->emit_heartbeat(json::object());
  second->emit_terminal("vek_download_summary", json::object());  // no slot: dropped, no wait
  EXPECT_EQ(logged_count(logs_,
                         "dropping telemetry: 2 requests already in flight\" "
                         "event=\"vek_download_summary\""),
            1u);
  // The two held heartbeats may finish now; TearDown waits for them.
  gate.open();
}

TEST_F(TransferTelemetryTest, ZeroInFlightDropsEveryEvent) {
  TelemetrySettings s;
  // With 0 as the bound even the first event finds no slot. The awaited terminal event is dropped
  // as well and returns without waiting out its flush budget.
  s.max_in_flight = 0;
  auto telemetry = make(s);
  telemetry->emit_heartbeat(json::object());
  telemetry->emit_terminal("vek_download_summary", json::object());
  EXPECT_EQ(logged_count(logs_, "dropping telemetry: 0 requests already in flight"), 2u);
  EXPECT_EQ(server_.request_count(kTelemetryPath), 0u);
}

TEST_F(TransferTelemetryTest, OnlyTheFirstTerminalCallSends) {
  struct Case {
    const char* name;
    bool first_detached;
  };
  for (const Case& c : {Case{"awaited first", false}, Case{"detached first", true}}) {
    SCOPED_TRACE(c.name);
    // The server's count includes the earlier case, so one more request is expected relative to
    // this value.
    const size_t before = server_.request_count(kTelemetryPath);
    // A new object for each case, because the mark that the terminal event was sent belongs to the
    // object and is not reset.
    auto telemetry = make(unhurried());
    if (c.first_detached) {
      telemetry->emit_terminal_detached("first", json::object());
    } else {
      telemetry->emit_terminal("first", json::object());
    }
    telemetry->emit_terminal("second", json::object());
    telemetry->emit_terminal_detached("third", json::object());
    // A heartbeat after the terminal event is discarded too, so the terminal event stays the last
    // one of its transfer.
    telemetry->emit_heartbeat(json::object());
    EXPECT_TRUE(telemetry->terminal_sent());
    ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
    ASSERT_EQ(server_.request_count(kTelemetryPath), before + 1);
    EXPECT_EQ(posted_bodies().back()["event"], "first");
  }
}

TEST_F(TransferTelemetryTest, ConcurrentTerminalCallsSendOnce) {
  auto telemetry = make(unhurried());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. Four threads use
    // the awaited call and four the detached one; exactly one of the eight may win the right to
    // send.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        telemetry->emit_terminal("summary", json{{"by", i}});
      } else {
        telemetry->emit_terminal_detached("summary", json{{"by", i}});
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
  EXPECT_EQ(server_.request_count(kTelemetryPath), 1u);
}

TEST_F(TransferTelemetryTest, AwaitedTerminalGivesUpAtItsBudget) {
  Gate& gate = hold_requests();
  TelemetrySettings s;
  // Far below the gate's bound, so the call must come back by its own budget while the server
  // still holds the request.
  s.final_flush_timeout = config::Duration::from_millis(50);
  auto telemetry = make(s);
  telemetry->emit_terminal("vek_download_summary", json::object());
  EXPECT_TRUE(logged(logs_,
                     "telemetry flush exceeded its 50ms budget; abandoning\" "
                     "event=\"vek_download_summary\""));
  // The abandoned request no longer holds a slot.
  EXPECT_EQ(telemetry_in_flight().load(), 0u);
  // Lets the server's handler leave; it would otherwise sit in the gate until the bound ran out.
  gate.open();
}

TEST_F(TransferTelemetryTest, ZeroFlushTimeoutSendsTerminalDetached) {
  Gate& gate = hold_requests();
  TelemetrySettings s;
  // Zero means "do not wait" rather than "give up at once": the event is still sent, but in the
  // background.
  s.final_flush_timeout = config::Duration{};
  auto telemetry = make(s);
  EXPECT_EQ(telemetry_flush_budget(), 0u);
  telemetry->emit_terminal("vek_download_summary", json::object());
  // Returned although the server holds the request; the shutdown drain does not wait either.
  EXPECT_EQ(telemetry_in_flight().load(), 1u);
  // Called directly while the runtime is alive. With a budget of 0 it returns without waiting and
  // without the line about giving up, although one request is in flight.
  drain_before_runtime_shutdown();
  EXPECT_FALSE(logged(logs_, "telemetry flush gave up"));
  // The request has to reach the server in the end, which shows that the event was sent and not
  // dropped.
  ASSERT_TRUE(eventually([&] { return gate.held() == 1; }));
  gate.open();
}

TEST_F(TransferTelemetryTest, RequestTimeoutEndsASlowSend) {
  Gate& gate = hold_requests();
  TelemetrySettings s;
  // Limits a single request, apart from the flush budget: a heartbeat has no caller waiting for
  // it, so this timeout is what frees its slot when the server does not answer.
  s.request_timeout = config::Duration::from_millis(50);
  auto telemetry = make(s);
  telemetry->emit_heartbeat(json::object());
  ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
  // Looked up as soon as the count has reached 0, so the sink has to write this line before it
  // gives the slot back.
  EXPECT_TRUE(logged(logs_, "telemetry send failed; dropping\" event=\"vek_transfer_heartbeat\""));
  gate.open();
}

TEST_F(TransferTelemetryTest, RuntimeShutdownDrainsQueuedEventsWithinTheFlushBudget) {
  struct Case {
    const char* name;
    config::Duration flush;
    bool answer_soon;
  };
  // The first row has 10 s for an answer that comes after about 20 ms; the second has 30 ms while
  // the gate stays shut, so the drain must stop with one request left.
  const Case cases[] = {
      {"answered within the budget", config::Duration::from_secs(10), true},
      {"budget runs out first", config::Duration::from_millis(30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    Gate& gate = hold_requests();
    config::VekConfig config;
    config.telemetry.final_flush_timeout = c.flush;
    runtime::VekRuntimeOptions options;
    // The pool itself hardly waits: whatever waits for the event is the drain.
    options.shutdown_timeout = std::chrono::milliseconds(10);
    auto made = runtime::VekRuntime::create(config, options);
    ASSERT_TRUE(made.ok());
    // A runtime apart from the fixture's runtime_, so that this test alone decides when its last
    // reference goes.
    std::shared_ptr<runtime::VekRuntime> own_runtime = std::move(made).value();
    {
      // Lives in an inner scope because the context and the telemetry built on it refer to the
      // runtime. They have to be gone before the reset below can drop the last reference.
      runtime::VekContext context = runtime::VekContext::create(config, own_runtime);
      auto http = build_http_client(context, kSessionId, std::nullopt, nullptr);
      ASSERT_TRUE(http.ok());
      auto telemetry = TransferTelemetry::maybe_new(context, server_.base_url(), kSessionId, false,
                                                    std::move(http).value(), nullptr);
      ASSERT_NE(telemetry, nullptr);
      telemetry->emit_terminal_detached("vek_download_summary", json::object());
    }
    // Makes sure the request is at the server before the shutdown begins, so that the drain has
    // something to wait for.
    ASSERT_TRUE(eventually([&] { return gate.held() == 1; }));
    std::jthread opener;
    if (c.answer_soon) {
      opener = std::jthread([&gate] {
        // Gives the reset on the main thread time to start draining before the answer comes. The
        // jthread joins itself at the end of the iteration.
        std::this_thread::sleep_for(20ms);
        gate.open();
      });
    }
    own_runtime.reset();  // the last reference: drains, then stops the pool
    if (c.answer_soon) {
      EXPECT_EQ(telemetry_in_flight().load(), 0u);
      EXPECT_FALSE(logged(logs_, "telemetry flush gave up"));
    } else {
      // The line gives the number left over when the budget ended. The gate is opened afterwards,
      // so the answer cannot slip in before the drain gives up.
      EXPECT_TRUE(logged(logs_, "telemetry flush gave up with 1 request(s) still in flight"));
      gate.open();
    }
    ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
    // Done after the count is back at 0, since the next row needs the gate closed and its held
    // count at 0.
    gate_.reset();
  }
}

TEST(TelemetryDrain, WaitsForInFlightRequestsWithinItsBudget) {
  vek::testing::LogCapture logs;
  // A counter of its own, so this test neither sees nor disturbs the process-wide count.
  std::atomic<uint64_t> counter{0};
  drain_in_flight(counter, 10s);  // nothing in flight: returns at once
  EXPECT_FALSE(logged(logs, "telemetry flush gave up"));

  // Nothing lowers this value, so the drain has to use up its 20 ms and report the 3 that remain.
  counter = 3;
  drain_in_flight(counter, 20ms);
  EXPECT_TRUE(logged(logs, "telemetry flush gave up with 3 request(s) still in flight"));

  logs.clear();
  counter = 1;
  // Brings the count to 0 after 20 ms. The drain has to notice and return without complaint, long
  // before its 10 s are over.
  std::thread finisher([&] {
    std::this_thread::sleep_for(20ms);
    counter = 0;
  });
  drain_in_flight(counter, 10s);
  // Joined before the counter is set again below, or the late store of 0 could overwrite the new
  // value.
  finisher.join();
  EXPECT_FALSE(logged(logs, "telemetry flush gave up"));

  counter = 1;
  drain_in_flight(counter, 0ms);  // a zero budget does not wait
  EXPECT_FALSE(logged(logs, "telemetry flush gave up"));
}

TEST(TelemetrySinkSlots, AcquireStopsAtTheBoundAndReleasesOnDrop) {
  std::atomic<uint64_t> counter{0};
  // Nothing is sent here, so a default context, a bare client and an address without a server are
  // enough; the test works on the counter and the bound of 2 alone.
  TelemetrySink sink("http://127.0.0.1:1/v1/telemetry", config::Duration::from_secs(1),
                     runtime::VekContext{}, ClientWithMiddleware(BaseClient{}, {}), counter, 2);
  auto a = sink.acquire_slot();
  auto b = sink.acquire_slot();
  ASSERT_TRUE(a && b);
  // A refused attempt must leave the counter as it was: still 2, not 3.
  EXPECT_FALSE(sink.acquire_slot());
  EXPECT_EQ(counter.load(), 2u);
  // Dropping the slot is what gives it back; there is no separate release call to forget.
  a.reset();
  EXPECT_EQ(counter.load(), 1u);
  EXPECT_TRUE(sink.acquire_slot());  // taken and given back at once
  EXPECT_EQ(counter.load(), 1u);
}

TEST_F(TransferTelemetryTest, PeakConcurrencyOnlyRises) {
  auto telemetry = make();
  telemetry->raise_peak_concurrency(3);
  // The lower value is ignored: the figure is the highest one seen, not the latest.
  telemetry->raise_peak_concurrency(2);
  EXPECT_EQ(telemetry->peak_concurrency(), 3u);
  std::vector<std::thread> threads;
  for (uint64_t i = 1; i <= 16; ++i) {
    // The threads run in no fixed order, so a thread with a low value may finish last. The result
    // is 16 only if comparing and storing cannot be split by another thread's update.
    threads.emplace_back([&, i] { telemetry->raise_peak_concurrency(i); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(telemetry->peak_concurrency(), 16u);
}

// What the heartbeat reports on.
struct Owner {
  // Atomic because the heartbeat task raises it while the test polls it without taking mu.
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<uint64_t> seqs;  // guarded by mu: every number the source was asked for
};

class HeartbeatTest : public TransferTelemetryTest {
 protected:
  // A source whose copies share `alive`: once the task has ended and dropped
  // its source, alive expires.
  TransferTelemetry::MetricsSource<Owner> source(std::shared_ptr<int> alive,
                                                 std::optional<uint64_t> skip_once = {}) {
    // Shared through a pointer so that copies of the source agree on whether the skip has
    // happened; a flag held by value would let each copy skip once.
    auto skipped = std::make_shared<std::atomic<bool>>(false);
    return [alive, skip_once, skipped](Owner& owner, uint64_t seq) -> std::optional<json> {
      // Counted and recorded before the decision to skip, so a skipped request for metrics shows
      // up in calls and seqs as well.
      ++owner.calls;
      {
        std::lock_guard lock(owner.mu);
        owner.seqs.push_back(seq);
      }
      // exchange returns the old value: the first request for this number finds false and yields
      // nothing, the repeated one finds true and gets its metrics.
      if (skip_once && seq == *skip_once && !skipped->exchange(true)) return std::nullopt;
      return json{{"seq", seq}};
    };
  }

  // One millisecond for both delays, so that several heartbeats follow within a short poll.
  TelemetrySettings fast() {
    TelemetrySettings s;
    s.heartbeat_after = config::Duration::from_millis(1);
    s.heartbeat_interval = config::Duration::from_millis(1);
    return s;
  }
};

TEST_F(HeartbeatTest, SequenceStartsAtOneAndSkippedNumbersAreReused) {
  auto telemetry = make(fast());
  auto owner = std::make_shared<Owner>();
  auto alive = std::make_shared<int>(0);
  TransferTelemetry::start_heartbeat<Owner>(telemetry, runtime_, owner, source(alive, 2));
  // Four calls cover the numbers 1, 2, 2 and 3, which is the stretch with the skip in it.
  ASSERT_TRUE(eventually([&] { return owner->calls.load() >= 4; }));
  telemetry->stop_heartbeat();
  std::weak_ptr<int> watch = alive;
  // The test's own reference has to go first, or watch could not expire even after the task has
  // dropped its source.
  alive.reset();
  // From here on the source is gone, so the recorded numbers are final and no further heartbeat
  // can be started.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));

  // The skipped number 2 is asked for again.
  std::vector<uint64_t> asked;
  {
    std::lock_guard lock(owner->mu);
    asked = owner->seqs;
  }
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(std::vector<uint64_t>(asked.begin(), asked.begin() + 4),
            (std::vector<uint64_t>{1, 2, 2, 3}));
  // The one repeated number shifts the sequence by one place, which makes index and number equal
  // from here: 1, 2, 2, 3, 4 has 4 at index 4.
  for (size_t i = 4; i < asked.size(); ++i) EXPECT_EQ(asked[i], i);

  // Posted concurrently, so they may arrive in any order; each number is sent at most once.
  std::vector<json> bodies = posted_bodies();
  // Not every number has to arrive, since heartbeats over the in-flight bound are dropped; at
  // least one must, or the checks below would pass on nothing.
  ASSERT_FALSE(bodies.empty());
  std::vector<uint64_t> sent;
  for (const json& b : bodies) {
    EXPECT_EQ(b["event"], "vek_transfer_heartbeat");
    sent.push_back(b["metrics"]["seq"].get<uint64_t>());
  }
  std::sort(sent.begin(), sent.end());
  // After sorting, equal numbers would be neighbours, so finding no equal pair means that none was
  // sent twice.
  EXPECT_EQ(std::adjacent_find(sent.begin(), sent.end()), sent.end());
  EXPECT_TRUE(logged(logs_, "message=\"skipping heartbeat\" transfer_id=\"" +
                                telemetry->transfer_id() + "\" seq=\"2\""));
}

TEST_F(HeartbeatTest, TaskEndsWhenStoppedTerminatedOrOwnerGone) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The owner is passed
    // by reference so that a row can drop the test's own pointer to it.
    void (*end)(TransferTelemetry&, std::shared_ptr<Owner>&);
  };
  const Case cases[] = {
      {"stop_heartbeat", [](TransferTelemetry& t, std::shared_ptr<Owner>&) { t.stop_heartbeat(); }},
      {"terminal",
       [](TransferTelemetry& t, std::shared_ptr<Owner>&) {
         t.emit_terminal_detached("vek_download_summary", json::object());
       }},
      {"owner gone", [](TransferTelemetry&, std::shared_ptr<Owner>& o) { o.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto telemetry = make(fast());
    auto owner = std::make_shared<Owner>();
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    TransferTelemetry::start_heartbeat<Owner>(telemetry, runtime_, owner, source(alive));
    alive.reset();
    // At least one heartbeat has run, so the task is known to be in its loop when it is told to
    // end. The owner is read here because the last row resets it afterwards.
    ASSERT_TRUE(eventually([&] { return owner->calls.load() >= 1; }));
    c.end(*telemetry, owner);
    // The expired pointer shows that the task has let go of its source. In the last row this
    // requires that the task does not keep the owner alive itself.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  }
}

TEST_F(HeartbeatTest, DestroyingTheTelemetryEndsASleepingHeartbeat) {
  TelemetrySettings s;  // the first heartbeat is 300 s away
  auto telemetry = make(s);
  auto owner = std::make_shared<Owner>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  TransferTelemetry::start_heartbeat<Owner>(telemetry, runtime_, owner, source(alive));
  alive.reset();
  // The sleeping task still holds its source, so the expiry below is caused by the reset and was
  // not there before.
  EXPECT_FALSE(watch.expired());
  // This has to be the last reference for the test to work: the heartbeat must not own the
  // telemetry, and its destruction must wake a sleep of 300 s.
  telemetry.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(owner->calls.load(), 0);
}

TEST_F(HeartbeatTest, ZeroFirstDelayStartsNoHeartbeat) {
  TelemetrySettings s;
  s.heartbeat_after = config::Duration{};
  // A usable interval, so that the zero first delay alone is what prevents the heartbeat.
  s.heartbeat_interval = config::Duration::from_millis(1);
  auto telemetry = make(s);
  auto owner = std::make_shared<Owner>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  TransferTelemetry::start_heartbeat<Owner>(telemetry, runtime_, owner, source(alive));
  alive.reset();
  // The source was dropped at once, never called.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(owner->calls.load(), 0);
}

TEST_F(HeartbeatTest, ZeroIntervalSendsTheFirstHeartbeatOnly) {
  TelemetrySettings s = fast();
  s.heartbeat_interval = config::Duration{};
  auto telemetry = make(s);
  auto owner = std::make_shared<Owner>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  TransferTelemetry::start_heartbeat<Owner>(telemetry, runtime_, owner, source(alive));
  alive.reset();
  // Back to back would be a spin: the task ends by itself after the first
  // heartbeat, with neither a stop nor a terminal event.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  // The task has ended by now, so the number is final: one call for the first heartbeat and no
  // second one.
  EXPECT_EQ(owner->calls.load(), 1);
  ASSERT_TRUE(eventually([&] { return telemetry_in_flight().load() == 0; }));
  // Counted after the sends have drained, as the heartbeat's request can outlast the task that
  // started it.
  EXPECT_EQ(posted_bodies().size(), 1u);
}

}  // namespace
}  // namespace vek::client
