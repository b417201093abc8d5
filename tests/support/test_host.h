// TestHost: the host's side of the frame protocol, for end-to-end tests of a
// cartridge program that it starts as a child process.
//
// Frames travel as a 4-byte big-endian length and a CBOR body, the child's
// standard input carrying the host's frames and its standard output the
// cartridge's. The host stamps sequence numbers on the data-flow frames it sends
// (per flow, from 0), sends each request's arguments as streams whose CHUNKs
// carry one CBOR value each (FNV-1a 64 checksum, index per stream from 0) within
// the credit the cartridge grants, and keeps the credit ledger of the
// cartridge's output streams, granting more automatically (when a stream is down
// to half its initial credit, back up to it) or, with auto credit off, only when
// the test calls grant().
//
// Every frame that arrives is checked at once by a FrameChecker (sequence
// numbers, one END or ERR per flow and nothing after it, chunk indexes,
// checksums, credit), whether or not the test looks at it; finish() adds that
// every request the host started has ended. Violations are kept until the test
// takes them with take_violations(); those still held when the host is
// destroyed are reported as gtest failures.
//
// All I/O is driven by the calling thread: every wait polls the child's pipes
// (reading its output and error, writing what is queued for it) until its
// condition holds or its timeout passes, so neither side can block the other
// and no wait is unbounded. The destructor kills and reaps the child.
//
// Not thread-safe: one test thread owns a host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "support/child_process.h"
#include "support/frame_checker.h"
#include "trevik/cancel_reason.h"
#include "trevik/cbor_value.h"
#include "trevik/flow/seq_assigner.h"
#include "trevik/frame.h"
#include "trevik/limits.h"
#include "trevik/message_id.h"
#include "trevik/policy.h"

namespace test_support {

using Millis = std::chrono::milliseconds;
// Generous: sanitizer builds start and run slowly.
inline constexpr Millis kDefaultTimeout{60'000};

// One argument of a request: a stream of the given media, each value one CHUNK.
struct Argument {
  std::string media_urn;
  std::vector<trevik::CborValue> values;
};

// One output stream of a response, as far as it has arrived.
struct ResponseStream {
  std::string stream_id;
  std::string media_urn;
  std::optional<std::string> output;
  bool is_sequence = false;
  std::vector<trevik::CborValue> values;  // the value of each CHUNK (not for sequence streams)
  bool ended = false;                     // its STREAM_END came
};

// What the cartridge sent for one request, as far as it has arrived.
struct Response {
  std::vector<trevik::Frame> frames;    // every frame with the request's id, in arrival order
  std::vector<ResponseStream> streams;  // in STREAM_START order
  std::vector<trevik::Frame> logs;
  std::optional<trevik::Frame> end;  // the first END
  std::optional<trevik::Frame> err;  // the first ERR
  bool complete() const { return end.has_value() || err.has_value(); }
};

class TestHost {
 public:
  // What the host offers in its HELLO unless a test chooses otherwise.
  static constexpr trevik::Limits kDefaultOffer{.max_frame = 16'777'216,
                                                .max_chunk = 262'144,
                                                .max_reorder_buffer = 64,
                                                .initial_credit = 32};

  // Starts the child; nothing is sent yet.
  static common::Result<std::unique_ptr<TestHost>, std::string> start(const ChildSpec& spec);

  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost();

  // ---- Handshake.

  // Sends the host's HELLO with `offer` and waits for the cartridge's: a HELLO,
  // version 6, all four limits present and none above the offer. Its limits are
  // the connection's from then on (limits()). The error says what was wrong.
  common::Result<trevik::Limits, std::string> hello(const trevik::Limits& offer = kDefaultOffer,
                                                    Millis timeout = kDefaultTimeout);
  const trevik::Limits& limits() const { return checker_.limits(); }
  const std::optional<trevik::Frame>& cartridge_hello() const { return cartridge_hello_; }

  // ---- Sending. Each call returns once its frames are written to the pipe; the
  // error says why not (encoding, size, the child gone, the pipe full too long).

  // Stamps the next seq of its flow on a data-flow frame, then sends it. A
  // CREDIT for a cartridge stream (credit_dir "response") enters the ledger.
  common::Result<void, std::string> send(trevik::Frame frame, Millis timeout = kDefaultTimeout);
  // Sends the frame exactly as given: no seq, no size check, no ledger.
  common::Result<void, std::string> send_raw(const trevik::Frame& frame,
                                             Millis timeout = kDefaultTimeout);

  common::Result<void, std::string> send_policy(trevik::NetworkPolicy policy);

  // REQ (empty payload) under a new UUID id, each argument as a stream, END.
  common::Result<trevik::MessageId, std::string> request(
      const std::string& cap, const std::vector<Argument>& args,
      std::optional<trevik::MessageId> routing_id = std::nullopt, Millis timeout = kDefaultTimeout);
  // The three steps of request() one by one. Frames of a request carry its
  // routing id. send_argument waits for the cartridge's credit before each
  // CHUNK beyond the initial credit, and returns the stream id it chose.
  common::Result<trevik::MessageId, std::string> send_req(
      const std::string& cap, std::optional<trevik::MessageId> routing_id = std::nullopt);
  common::Result<std::string, std::string> send_argument(const trevik::MessageId& id,
                                                         const Argument& arg,
                                                         Millis timeout = kDefaultTimeout);
  common::Result<void, std::string> send_end(const trevik::MessageId& id);

  common::Result<void, std::string> cancel(const trevik::MessageId& id,
                                           const trevik::CancelReason& reason = {});
  // CREDIT of `n` chunks for one of the cartridge's output streams of a request.
  common::Result<void, std::string> grant(const trevik::MessageId& id, const std::string& stream_id,
                                          uint64_t n);
  // HEARTBEAT under a new id (meta when given) and the cartridge's answer to
  // it: a HEARTBEAT or an ERR with that id.
  common::Result<trevik::Frame, std::string> heartbeat(std::optional<trevik::Meta> meta = {},
                                                       Millis timeout = kDefaultTimeout);

  // ---- Receiving.

  // The next frame that next_frame() has not returned yet, in arrival order.
  std::optional<trevik::Frame> next_frame(Millis timeout = kDefaultTimeout);
  // Every frame received so far, in arrival order.
  const std::vector<trevik::Frame>& received() const { return received_; }
  // Waits until the request has its END or ERR, or the timeout passes; what has
  // arrived either way.
  Response collect(const trevik::MessageId& id, Millis timeout = kDefaultTimeout);
  // Runs the I/O until `done` holds or the timeout passes; whether it holds.
  bool wait_until(const std::function<bool()>& done, Millis timeout = kDefaultTimeout);

  // On by default.
  void set_auto_credit(bool on) { auto_credit_ = on; }
  // The credit a cartridge output stream of the request has left (negative
  // once overspent); absent before its STREAM_START.
  std::optional<int64_t> credit(const trevik::MessageId& id, const std::string& stream_id) const;

  // ---- The child.

  // Ends the child's input: a cartridge in host mode then shuts down.
  void close_stdin();
  // Runs the I/O until the child has exited; its status, absent on timeout.
  std::optional<ExitStatus> wait_exit(Millis timeout = kDefaultTimeout);
  // Closes the child's input, reads its output to the end and waits for its
  // exit, then checks that every request the host started got its END or ERR.
  // Absent when the child had not finished within the timeout.
  std::optional<ExitStatus> finish(Millis timeout = kDefaultTimeout);
  // SIGKILL, reap, and read what the child had written.
  ExitStatus kill();
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return child_.pid(); }

  // ---- Violations.

  const std::vector<std::string>& violations() const { return checker_.violations(); }
  std::vector<std::string> take_violations() { return checker_.take_violations(); }

 private:
  struct Request {
    std::optional<trevik::MessageId> routing_id;
    Response response;
    size_t next_stream = 0;
  };

  explicit TestHost(ChildProcess child) : child_(std::move(child)) {}

  // Encodes the frame (stamped when `stamp`) and queues it for the child.
  common::Result<void, std::string> enqueue(trevik::Frame frame, bool stamp);
  // Writes everything queued, reading meanwhile.
  common::Result<void, std::string> flush(Millis timeout);
  // One poll of every open pipe for at most `wait`, and what it allows.
  void pump(Millis wait);
  void write_pending();
  void read_stdout();
  void read_stderr();
  void take_frames();
  void on_frame(trevik::Frame frame);
  void add_to_response(Request& request, const trevik::Frame& frame);
  void auto_grant(const StreamKey& stream);
  Request* find_request(const trevik::MessageId& id);
  trevik::FlowKey flow_of(const trevik::MessageId& id) const;
  bool output_done() const;

  ChildProcess child_;
  FrameChecker checker_{trevik::Limits{.max_frame = 16'777'216}};
  trevik::SeqAssigner seq_;
  bool auto_credit_ = true;
  std::optional<trevik::Frame> cartridge_hello_;

  trevik::Bytes to_child_;    // queued for the child's input
  trevik::Bytes from_child_;  // the child's output not yet taken as frames
  std::string write_error_;   // set once a write to the child failed
  bool framing_broken_ = false;
  std::string stderr_;

  std::vector<trevik::Frame> received_;
  size_t next_unread_ = 0;
  std::unordered_map<trevik::MessageId, Request> requests_;
  // Credit the cartridge has granted for the host's argument streams.
  std::unordered_map<StreamKey, int64_t, StreamKey::Hash> send_credit_;
};

}  // namespace test_support
