// HttpTestServer: a scriptable HTTP/1.1 server for tests.
//
// It listens on 127.0.0.1 at a port the system picks, from construction until
// stop() or destruction. Routes map a method and a path (exact, or a prefix) to
// a handler that sees the recorded request and returns the Reply to send: a
// status, header fields, a body, and scripted faults (a delay before the
// answer, a byte range served from the body, a stall, a trickle, a paced body
// or a dropped connection part-way through the body). Routes can be added at any time, so fakes of
// real services (the model hub, a content store) build on it. Every request is
// recorded, in arrival order.
//
// Every wait is bounded: delays, stalls and trickles are capped at kMaxWait,
// a stall held until released at kMaxHold, a paced body at kMaxPacing, and they end at once when
// the server stops or release_stalls() is called. By default each connection carries one request
// and is then closed, so stopping never waits for an idle keep-alive connection. Thread-safe:
// handlers run on the server's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: origin form ("/a?b") or absolute form (through a proxy)
  std::string path;    // the target without its query
  // Header fields, grouped by name (the server does not keep their order).
  std::vector<std::pair<std::string, std::string>> headers;
  // The request body as received (empty for requests without one).
  std::string body;
  // The client's port of the connection that carried the request: requests
  // with the same port came over one connection.
  int client_port = -1;
  // When the server began to serve it.
  std::chrono::steady_clock::time_point received_at;

  // The first value under `name` (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before the status line is sent (cut short by release_stalls()).
  std::chrono::milliseconds delay{0};
  // Answer a single "Range: bytes=..." request with 206 and that part of the
  // body (416 when it lies beyond the body); other requests get the body whole.
  bool serve_ranges = false;
  // Send this many bytes of the body (after any range), then hold the
  // connection until release_stalls() or stop(), then send the rest.
  std::optional<size_t> stall_after;
  // The stall holds until release_stalls() or stop() however long that takes
  // (kMaxHold at most), not only kMaxWait: for a test that changes the world
  // beneath a held transfer (fills its disk, say), which a loaded machine may
  // make slow, and whose case is lost if the transfer goes on meanwhile.
  bool hold_until_released = false;
  // Send this many bytes of the body, then close the connection (the length
  // announced stays that of the whole body).
  std::optional<size_t> drop_after;
  // Send this many bytes of the body, then the rest one byte per
  // `trickle_every`; release_stalls() sends the rest at once, and a client
  // that went away or kMaxWait of trickling ends the connection.
  std::optional<size_t> trickle_after;
  std::chrono::milliseconds trickle_every{10};
  // Send the body (after any range) at about this many bytes a second, a
  // step every kPaceStep; release_stalls(), or kMaxPacing of pacing, sends
  // the rest at once.
  std::optional<size_t> bytes_per_second;
  // When set, counts the body bytes handed to the connection, so that a test
  // can act when a transfer is that far along.
  std::shared_ptr<std::atomic<size_t>> sent;

  static Reply with_status(int status, std::string body = {});
  Reply& header(std::string name, std::string value);
};

class HttpTestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // The longest delay or stall a Reply can ask for.
  static constexpr std::chrono::milliseconds kMaxWait{10000};
  // The longest a stall held until released holds.
  static constexpr std::chrono::milliseconds kMaxHold{120000};
  // The longest a body is paced: a slow link's transfer takes longer than
  // any wait.
  static constexpr std::chrono::milliseconds kMaxPacing{60000};
  // How often a paced body sends its next bytes.
  static constexpr std::chrono::milliseconds kPaceStep{5};
  // How long a kept connection may stay idle before the server closes it.
  static constexpr std::chrono::seconds kKeepAliveTimeout{1};

  struct Options {
    // Keep connections open for further requests, any number of them (curl
    // may then reuse them).
    bool keep_alive = false;
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;
  ~HttpTestServer();

  uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Serves requests for exactly `path` (the target without its query) with
  // `method` ("GET" also answers HEAD). A later route for the same method and
  // path replaces the earlier one.
  void route(std::string method, std::string path, Handler handler);
  // Serves every path that begins with `prefix`; the longest prefix wins and
  // exact routes come first.
  void route_prefix(std::string method, std::string prefix, Handler handler);
  // Answers successive requests with successive replies; the last one repeats.
  void script(std::string method, std::string path, std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const;
  // Requests whose path is `path`.
  size_t request_count(std::string_view path) const;
  // The connections that carried the requests so far (distinct client ports).
  size_t connection_count() const;
  // The requests that came over a new connection sooner than the keep-alive
  // timeout after the request before them: the server had not yet closed a
  // kept connection for idleness then, so a client that keeps its connections
  // opens none of these. (One that comes after a longer pause, as on a loaded
  // machine, may rightly find its kept connection closed.)
  size_t connections_opened_early() const;
  // Waits up to `timeout` until at least `n` requests have arrived.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  // Lets every held stall, delay and trickle go on at once.
  void release_stalls();

  // Stops serving and wakes every delay and stall; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
