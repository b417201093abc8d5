// The handler task: runs one admitted request's op on a thread of its own and
// ends the request with exactly one terminal frame.
//
// The task builds the request's output streams (ResponseOutputs::for_cap, one
// stream per declared output, each with a fresh stream id and its own send
// credit), makes a fresh op, hands it the Request in its WetContext under
// "request", and performs it. Then:
//   success: every output is closed, the main one first, then the others in
//     order; an output the op never started is first started (empty) when it
//     is required, and skipped otherwise; errors while starting or closing are
//     ignored. Then END (exit_code 0, progress 1.0).
//   failure: nothing is closed (streams the op started get no STREAM_END) and
//     ERR ends the request (handler_err_frame()).
//   the cap's outputs cannot be built: no op is made, the input is dropped,
//     ERR "HANDLER_ERROR" with the failure's text.
// The terminal frame is sent only when the handler takes the request's
// TerminalClaim; when a cancel took it first the handler sends nothing and the
// routing loop sends the cancel ERR. Last, in every case, the request id goes
// on the finished-handler channel, after the terminal frame was handed to the
// frame sender; the routing loop clears up after the request when it reads it.
//
// A cancel does not stop the task: the routing loop cuts the request's input
// and closes its credit gates, so the op ends early through those failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "ops/op.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/cartridge_runtime/input_package.h"
#include "trevik/cartridge_runtime/terminal_claim.h"
#include "trevik/credit/credit_router.h"
#include "trevik/message_id.h"
#include "trevik/policy.h"

namespace trevik {
struct CapManifest;
}  // namespace trevik

namespace trevik::cartridge_runtime {

class PeerInvoker;

// Everything the task of one request holds. The task owns these values (the
// shared ones it shares) and drops them when it ends.
struct HandlerArgs {
  // Makes the request's op; called at most once.
  ops::OpFactory factory;
  // The cap URN text as the REQ named it.
  std::string cap_urn;
  MessageId request_id;
  std::optional<MessageId> routing_id;
  // Every frame of the request goes here (host mode: a ChannelFrameSender over
  // the output channel).
  std::shared_ptr<FrameSender> sender;
  // The request's input streams, handed to the op through its Request.
  InputPackage input;
  // How the op calls other caps; may be null.
  std::shared_ptr<PeerInvoker> peer;
  // The runtime's manifest; null when it has none.
  std::shared_ptr<const CapManifest> manifest;
  // The negotiated maximum chunk and frame sizes (no frame limit when absent).
  uint64_t max_chunk = 0;
  std::optional<uint64_t> max_frame;
  // Each output stream gets a credit gate opened with this many units, which
  // it registers in `credit_router` when it starts.
  uint64_t initial_credit = 0;
  CreditRouter credit_router;
  std::shared_ptr<LivePolicy> live_policy;
  TerminalClaim claim;
  // The finished-handler channel: receives `request_id` when the task is done.
  common::Sender<MessageId> finished;
};

// The handle of a running handler task. Copies share one task.
class HandlerTask {
 public:
  explicit HandlerTask(std::shared_future<void> done) : done_(std::move(done)) {}

  // Blocks until the task has ended (its values dropped).
  void wait() const { done_.wait(); }
  // Waits at most `timeout`; true when the task has ended.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }
  bool is_finished() const { return wait_for(std::chrono::seconds(0)); }

 private:
  std::shared_future<void> done_;
};

// Starts the task on a thread of `pool` and returns its handle. Does not fail:
// when the pool cannot run it (shut down, or no thread to be had) the request
// ends at once, on the calling thread, as a handler failure "no thread could be
// started to run the handler" (claim, ERR, finished notice).
HandlerTask spawn_handler(common::CachedThreadPool& pool, HandlerArgs args);

}  // namespace trevik::cartridge_runtime
