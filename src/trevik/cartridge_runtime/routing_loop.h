// RoutingLoop: the heart of host frame mode. It is the only consumer of the
// frames the reader thread reads from the host: it checks and admits requests
// through the request pools, starts one handler task per admitted request,
// feeds each request's input frames to it, delivers the host's responses to
// the cartridge's own peer calls, applies CANCEL, CREDIT, CLOSE_STREAM and
// POLICY frames, clears up after each handler, and shuts host frame mode down
// when the host's input ends.
//
// Once handlers have stopped ending for a moment (kHeapReleaseQuiet after the
// last one ended), the loop gives the kernel back what the heap holds freed
// (platform::release_freed_heap), so that the memory a burst of requests took
// goes back once the burst is answered, whatever else keeps running. Under a
// stream of requests that never leaves it quiet, it does so kHeapReleaseLatest
// after the first handler that ended since the last time.
//
// The loop runs on one thread (run()); its tables are its own. It shares only
// the pools cell, the pending peer requests and each request's live-feed list
// (each behind its own mutex, never two held at once, never held while
// sending), and the credit router (internally locked). Every send is on an
// unbounded channel, so the loop never waits for a handler or for the host;
// its only waits are for its inbox and, at shutdown, for the writer thread and
// the handler tasks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/channel.h"
#include "common/result.h"
#include "trevik/cancel_reason.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/handler_task.h"
#include "trevik/cartridge_runtime/live_feed_list.h"
#include "trevik/cartridge_runtime/loop_event.h"
#include "trevik/cartridge_runtime/pending_peer_requests.h"
#include "trevik/cartridge_runtime/queued_request.h"
#include "trevik/cartridge_runtime/terminal_claim.h"
#include "trevik/credit/credit_router.h"
#include "trevik/frame.h"
#include "trevik/limits.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// What the loop hands over when a request is to start: the admitted request
// (its input frames wait in request.input), its terminal claim and its
// live-feed list. Everything else a handler needs is the connection's and is
// bound into the HandlerLauncher.
struct HandlerStart {
  QueuedRequest request;
  TerminalClaim claim;
  std::shared_ptr<LiveFeedList> live_feeds;
};

// Starts the handler task of a request. The task's finished notice must reach
// the loop's inbox (HandlerFinished) after its terminal frame, if any, is on
// the output channel.
using HandlerLauncher = std::function<HandlerTask(HandlerStart)>;

// The connection's parts that the loop uses. The runtime must outlive the loop.
struct RoutingLoopParts {
  const CartridgeRuntime* runtime = nullptr;
  // The output channel (the loop's own frames: ERR, LOG, CANCEL).
  common::Sender<Frame> output;
  CreditRouter credit;
  std::shared_ptr<PendingPeerRequests> peers;
  HandlerLauncher launch;
  // Waits until the writer thread has written everything and ended (shutdown).
  std::function<void()> join_writer;
};

// How long no handler may end, after one ended, before the loop gives the
// freed heap back; and how long after the first of them it does so at the
// latest.
inline constexpr std::chrono::milliseconds kHeapReleaseQuiet{500};
inline constexpr std::chrono::milliseconds kHeapReleaseLatest{5000};

class RoutingLoop {
 public:
  // The reason every credit gate is sealed with when the host's input ends.
  static constexpr const char* kInputEndedReason = "INPUT_ENDED";

  RoutingLoop(RoutingLoopParts parts, common::Receiver<LoopEvent> inbox);
  RoutingLoop(const RoutingLoop&) = delete;
  RoutingLoop& operator=(const RoutingLoop&) = delete;

  // Routes until the inbox reports the end of input (then drains and returns
  // success) or an error that ends host frame mode: a read error
  // (RuntimeError::Cbor with it), a relay frame or a refused POLICY frame
  // (RuntimeError::Cbor holding a protocol error). On error nothing is waited
  // for: the tables are dropped and handler tasks are left to run.
  common::Result<void, RuntimeError> run();

 private:
  using Status = common::Result<void, RuntimeError>;

  void admission_pass();
  // The next event of the inbox; gives the freed heap back while waiting for
  // it, when that is due.
  std::optional<LoopEvent> next_event();
  Status route(Frame frame);
  void on_req(Frame frame);
  void start_handler(QueuedRequest request);
  void deliver_input(const Frame& frame);
  void deliver_end(const Frame& frame, bool is_err);
  void on_cancel(const Frame& frame);
  void on_close_stream(const Frame& frame);
  void on_handler_finished(const MessageId& id);
  void shutdown();
  void teardown();

  // Frames of the loop itself; dropped without report when the output channel
  // is closed.
  void send(Frame frame);
  void send_err(const MessageId& id, const std::optional<MessageId>& routing_id,
                std::string_view code, AttributionClass cls, std::string message);
  void send_log(const MessageId& id, const std::optional<MessageId>& routing_id, std::string level,
                std::string message);

  RoutingLoopParts parts_;  // output moved out into output_
  std::optional<common::Sender<Frame>> output_;
  std::optional<common::Receiver<LoopEvent>> inbox_;

  std::unordered_map<MessageId, common::Sender<Frame>> active_requests_;
  std::unordered_map<MessageId, HandlerTask> handler_tasks_;
  std::unordered_map<MessageId, std::optional<MessageId>> routing_ids_;
  std::unordered_map<MessageId, std::shared_ptr<LiveFeedList>> live_feeds_;
  std::unordered_map<MessageId, CancelReason> cancel_reasons_;
  std::unordered_map<MessageId, TerminalClaim> terminal_claims_;
  std::unordered_map<MessageId, std::string> pool_patterns_;
  // Requests waiting in the pools (their REQ passed its checks).
  std::unordered_set<MessageId> queued_;
  // When the freed heap is to be given back, if a handler ended since it last
  // was, and the latest it may be.
  std::optional<std::chrono::steady_clock::time_point> heap_release_due_;
  std::optional<std::chrono::steady_clock::time_point> heap_release_latest_;
};

// Whether `cap` names the identity cap ("cap:effect=none" or any cap URN
// equivalent to it); false for a text that is not a cap URN.
bool is_identity_request(std::string_view cap);

}  // namespace trevik::cartridge_runtime
