// TestCasServer: a content-addressed store service over HTTP, for tests and benchmarks.
//
// It listens on 127.0.0.1 at a port the system picks (an HttpTestServer) and serves the vorbs
// and files of its TestCasContent the way the CAS service and its object storage do:
//
//   GET /v2/reconstructions/<file hash>   version-2 answer: terms, and per vorb one presigned
//                                         URL with the byte ranges to ask it for
//   GET /v1/reconstructions/<file hash>   version-1 answer: terms, and per merged range one
//                                         fetch info (URL and one byte range)
//   both: an optional "Range: bytes=a-b" of file bytes; 416 when it starts at or past the end
//   of the file, 404 for a file the store does not hold, 401 without the expected token
//   GET /objects/<vorb hash>?gen=..&exp=..&sig=..
//                                         the presigned URL: the stored vorb, whole (200), one
//                                         range (206 with Content-Range) or several ranges
//                                         (206 multipart/byteranges); 416 for a range past the
//                                         end; 403 for a URL that has expired or was tampered
//                                         with. It needs no token.
//
// The reconstruction itself is the simulated backends' own (compute_reconstruction_ranges
// over the file's shard record and the vorb footers), so the HTTP answers agree with what the
// in-memory and local-directory CAS answer for the same content.
//
// Faults: a test queues faults per route; each changes the next `times` answers of its route
// to well-formed requests (valid URLs, known files, the right token), the first queued fault
// first, then is used up. A fault narrowed with `only_for` changes only the answers to the
// requests it accepts; other requests pass it by (and may meet a fault queued behind it). Statuses
// (with Retry-After), a stall part-way through the body, a body cut part-way, an expired URL (the
// presigned URLs handed out so far all expire, and the request gets 403, so the client must ask for
// a fresh one), wrong bytes in the body, an answer held back or trickled, and any edit of the
// test's own. Stalls hold until release_stalls(), stop() or HttpTestServer::kMaxWait (a hold:
// kMaxHold), so a test that wants the client to give up sets a short read time-out on the
// client.
//
// Thread-safe; answers run on the server's own threads. Does not depend on a test framework.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"
#include "support/test_cas_content.h"

namespace test_support {

enum class CasRoute { kReconstruction, kTermData };

struct CasFault {
  enum class Kind { kStatus, kStall, kCutBody, kExpiredUrl, kWrongBytes, kDelay, kTrickle, kEdit };
  static constexpr int kEveryAnswer = -1;

  Kind kind = Kind::kStatus;
  // kStatus: the status sent instead of the answer, with Retry-After when given.
  int status = 503;
  std::optional<std::string> retry_after;
  // kStall, kCutBody: bytes of the body sent first; kWrongBytes: the byte that is inverted
  // (clamped to the body).
  std::size_t at_byte = 0;
  // kStall: held until release_stalls() (Reply::hold_until_released), not only kMaxWait.
  bool until_released = false;
  // kDelay: held before the status line; kTrickle: the pause between bytes after at_byte.
  std::chrono::milliseconds wait{0};
  // kEdit: changes the answer as the test likes.
  std::function<void(Reply&)> edit;
  // Answers the fault changes (kEveryAnswer: all until cleared).
  int times = 1;
  // When set, the requests whose answers the fault may change.
  std::function<bool(const RecordedRequest&)> applies_to;

  // This fault, narrowed to the requests `accept` accepts.
  CasFault only_for(std::function<bool(const RecordedRequest&)> accept) &&;

  static CasFault status_code(int status, std::optional<std::string> retry_after = std::nullopt,
                              int times = 1);
  static CasFault stall(std::size_t after_bytes, int times = 1);
  // A stall that holds until release_stalls() or stop(), however long that takes
  // (HttpTestServer::kMaxHold at most).
  static CasFault hold(std::size_t after_bytes, int times = 1);
  static CasFault cut_body(std::size_t after_bytes, int times = 1);
  static CasFault expired_url(int times = 1);
  static CasFault wrong_byte(std::size_t at_byte, int times = 1);
  // No answer for `wait` (at most HttpTestServer::kMaxWait; release_stalls() ends it).
  static CasFault delay(std::chrono::milliseconds wait, int times = 1);
  // `after_bytes` of the body, then one byte per `every`.
  static CasFault trickle(std::size_t after_bytes, std::chrono::milliseconds every,
                          int times = 1);
  static CasFault custom(std::function<void(Reply&)> edit, int times = CasFault::kEveryAnswer);
};

class TestCasServer {
 public:
  struct Options {
    // When set, reconstruction queries must carry "Authorization: Bearer <token>".
    std::optional<std::string> token;
    // Answer the version-2 route (else 404, so clients fall back to version 1).
    bool serve_v2 = true;
    // The most byte ranges one version-2 URL carries; a vorb with more gets several URLs.
    std::size_t ranges_per_url = std::numeric_limits<std::size_t>::max();
    // How long a presigned URL stays valid after the answer that handed it out.
    std::chrono::milliseconds url_lifetime{std::chrono::hours(1)};
    // Keep connections open for further requests.
    bool keep_alive = false;
  };

  TestCasServer();
  explicit TestCasServer(Options options);
  TestCasServer(const TestCasServer&) = delete;
  TestCasServer& operator=(const TestCasServer&) = delete;
  ~TestCasServer();

  // "http://127.0.0.1:<port>": the CAS endpoint to hand to clients.
  std::string endpoint() const;
  TestCasContent& content() { return *content_; }
  const TestCasContent& content() const { return *content_; }
  // The server underneath: recorded requests, release_stalls(), more routes.
  HttpTestServer& http() { return http_; }
  const HttpTestServer& http() const { return http_; }

  // Queues a fault for the route (see the header comment).
  void inject(CasRoute route, CasFault fault);
  void clear_faults();
  // Answers changed by faults so far on the route.
  std::size_t faults_applied(CasRoute route) const;
  // Faults still queued on the route.
  std::size_t faults_pending(CasRoute route) const;
  // Every presigned URL handed out so far expires now.
  void expire_urls();

  // Requests seen on each route so far.
  std::size_t reconstruction_requests() const;
  std::size_t term_data_requests() const;
  // Term-data requests that asked for more than one range.
  std::size_t multi_range_requests() const;

  // Stops serving; idempotent.
  void stop() { http_.stop(); }

  static constexpr std::string_view kMultipartBoundary = "CAS_TEST_BOUNDARY_7f3a";

 private:
  struct State;
  Reply answer_reconstruction(const RecordedRequest& req, int version);
  Reply answer_term_data(const RecordedRequest& req);
  // Takes the first fault of the route that applies to `req`, if any, counting it as applied.
  std::optional<CasFault> take_fault(CasRoute route, const RecordedRequest& req);
  std::string presigned_url(const vek::core::DataHash& vorb) const;

  const Options options_;
  std::shared_ptr<TestCasContent> content_ = std::make_shared<TestCasContent>();
  std::unique_ptr<State> state_;
  HttpTestServer http_;
};

// A Reply changed by a fault: the status answer, or the body altered as the fault says.
// kExpiredUrl is the server's to apply (it answers 403); here it leaves the reply as it is.
void apply_cas_fault(const CasFault& fault, Reply& reply);

}  // namespace test_support
