/*
 * Takes events from one inbox and acts on them in order: host frames, notices of finished
 * handlers, a read error or the end of input. A request passes its checks in on_req(), waits in a
 * pool or starts at once in start_handler(), gets its input through deliver_input() and
 * deliver_end(), and is cleared up by on_handler_finished(). The tables are keyed by request id
 * and are used by the loop's thread alone, so they need no lock. A cancelled request that is
 * already running is ended in two steps: on_cancel() cuts it off, and its ERR goes out when its
 * handler has finished.
 */
#include "trevik/cartridge_runtime/routing_loop.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "platform/heap_retention.h"
#include "trevik/cartridge_runtime/pools_cell.h"
#include "trevik/cartridge_runtime/runtime_events.h"
#include "trevik/cartridge_runtime/standard_ops.h"
#include "trevik/error_codes.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

// Empty text counts as blank too, so a reason whose code is "" or spaces is sent as CANCELLED.
bool is_blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// The code and class a cancelled request's ERR carries: the reason's own, or
// CANCELLED and internal where it has none.
std::string cancel_code(const CancelReason& reason) {
  if (reason.code && !is_blank(*reason.code)) return *reason.code;
  return std::string(error_codes::kCancelled);
}

AttributionClass cancel_class(const CancelReason& reason) {
  return reason.attribution_class.value_or(AttributionClass::Internal);
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(\"" + *text + "\")" : "None";
}

}  // namespace

// Both sides are parsed and compared as URNs, so another spelling of the identity cap matches as
// well. Only the built-in constant is fatal when it does not parse; a bad request text is merely
// not the identity.
bool is_identity_request(std::string_view cap) {
  auto identity = urn::CapUrn::from_string(kIdentityCapUrn);
  if (!identity.ok()) common::fatal("CAP_IDENTITY is a valid cap URN");
  auto requested = urn::CapUrn::from_string(cap);
  if (!requested.ok()) return false;
  return requested->is_equivalent(*identity);
}

// output_ is moved out of parts_, which works because parts_ is declared, and so initialised,
// before it. Holding the sender in an optional lets shutdown() drop it while the rest of parts_ is
// still in use.
RoutingLoop::RoutingLoop(RoutingLoopParts parts, common::Receiver<LoopEvent> inbox)
    : parts_(std::move(parts)), output_(std::move(parts_.output)), inbox_(std::move(inbox)) {}

common::Result<void, RuntimeError> RoutingLoop::run() {
  for (;;) {
    // Admission comes before each wait, so a pool slot released by the previous event is filled
    // before the loop can block.
    admission_pass();
    std::optional<LoopEvent> event = next_event();
    if (!event || std::holds_alternative<InputEnded>(*event)) {
      shutdown();
      return {};
    }
    if (auto* finished = std::get_if<HandlerFinished>(&*event)) {
      on_handler_finished(finished->request_id);
      continue;
    }
    if (auto* error = std::get_if<CborError>(&*event)) {
      RuntimeError failure = RuntimeError::cbor(std::move(*error));
      teardown();
      return common::err(std::move(failure));
    }
    // The checks above leave only a Frame. A new kind of LoopEvent needs its own branch before
    // this line, or std::get throws.
    if (Status routed = route(std::move(std::get<Frame>(*event))); !routed.ok()) {
      teardown();
      return routed;
    }
  }
}

std::optional<LoopEvent> RoutingLoop::next_event() {
  while (heap_release_due_) {
    const auto now = std::chrono::steady_clock::now();
    // The due time is tested before the inbox is read, so a steady flow of events cannot put the
    // release off. After it both times are cleared, and the loop waits without a limit until
    // another handler finishes.
    if (now >= *heap_release_due_) {
      heap_release_due_.reset();
      heap_release_latest_.reset();
      platform::release_freed_heap();
      break;
    }
    // A wait that times out goes round again and finds the release due. An event that comes sooner
    // is returned with the due time kept for the next call.
    common::RecvResult<LoopEvent> got = inbox_->recv_for(*heap_release_due_ - now);
    if (got.status == common::RecvStatus::kItem) return std::move(got.item);
    if (got.status == common::RecvStatus::kDisconnected) return std::nullopt;
  }
  return inbox_->recv();
}

void RoutingLoop::admission_pass() {
  for (;;) {
    // The pools are locked only while one request is taken out; starting its handler and sending
    // the log happen after the lock is released.
    std::optional<QueuedRequest> next = with_pools(
        *parts_.runtime->pools(), [](RuntimePools& pools) { return pools.admit_next(); });
    if (!next) return;
    queued_.erase(next->request_id);
    send_log(next->request_id, next->routing_id, "dequeued", "Request dequeued, handler starting");
    start_handler(std::move(*next));
  }
}

RoutingLoop::Status RoutingLoop::route(Frame frame) {
  switch (frame.frame_type) {
    case FrameType::Hello:
      send_err(frame.id, std::nullopt, error_codes::kProtocolError, AttributionClass::Internal,
               "Unexpected HELLO after handshake");
      return {};
    case FrameType::Req:
      on_req(std::move(frame));
      return {};
    case FrameType::Chunk:
    case FrameType::Log:
    case FrameType::StreamStart:
    case FrameType::StreamEnd:
      deliver_input(frame);
      return {};
    case FrameType::End:
      deliver_end(frame, false);
      return {};
    case FrameType::Err:
      deliver_end(frame, true);
      return {};
    case FrameType::Heartbeat:
      return {};  // answered by the reader thread
    case FrameType::RelayNotify:
    case FrameType::RelayState:
      // An error returned from here ends host frame mode. Refusals that concern a single request
      // are sent as ERR frames instead, and the loop goes on.
      return common::err(RuntimeError::cbor(
          CborError::protocol("Relay frame " + std::string(frame.frame_type.debug_name()) +
                              " must not reach cartridge runtime")));
    case FrameType::Cancel:
      on_cancel(frame);
      return {};
    case FrameType::Credit:
      if (!parts_.credit.grant(frame)) {
        emit_runtime_event(EventLevel::kDebug, "CREDIT for request with no registered gate — no-op",
                           {{"rid", frame.id.debug_string()},
                            {"stream_id", optional_text(frame.stream_id)},
                            {"credits", frame.credit ? std::to_string(*frame.credit) : "None"}});
      }
      return {};
    case FrameType::CloseStream:
      on_close_stream(frame);
      return {};
    case FrameType::Policy: {
      auto policy = frame.host_policy();
      if (!policy) return {};  // only for POLICY frames, which this is
      if (!policy->ok()) {
        return common::err(RuntimeError::cbor(CborError::protocol(policy->error())));
      }
      emit_runtime_event(EventLevel::kInfo, "host policy",
                         {{"network", std::string(to_string(policy->value()))}});
      // Frames are routed one at a time, so the policy is in force for every REQ that follows it
      // in the inbox.
      parts_.runtime->live_policy()->set(policy->value());
      return {};
    }
  }
  // A frame type without a case above is dropped and the loop goes on.
  return {};
}

// Each check that fails answers with one ERR and returns before any table or pool is touched, so a
// refused REQ leaves nothing to clear up. The order decides the answer: before the policy has
// come, a cap without a handler gets NO_HANDLER, not the protocol violation.
void RoutingLoop::on_req(Frame frame) {
  const MessageId id = frame.id;
  const std::optional<MessageId> routing_id = frame.routing_id;
  if (!frame.cap) {
    send_err(id, routing_id, error_codes::kInvalidRequest, AttributionClass::Internal,
             "Request missing cap URN");
    return;
  }
  const std::string& cap = *frame.cap;
  std::optional<HandlerMatch> match = parts_.runtime->find_handler_with_pattern(cap);
  if (!match) {
    send_err(id, routing_id, error_codes::kNoHandler, AttributionClass::Environment,
             "No handler registered for cap: " + cap);
    return;
  }
  if (!parts_.runtime->live_policy()->current() && !is_identity_request(cap)) {
    send_err(id, routing_id, error_codes::kProtocolViolation, AttributionClass::Internal,
             "request for '" + cap +
                 "' arrived before the host sent its policy; a host sends Policy before it "
                 "routes anything to a cartridge");
    return;
  }
  if (frame.payload && !frame.payload->empty()) {
    send_err(id, routing_id, error_codes::kProtocolError, AttributionClass::Internal,
             "REQ frame must have empty payload - use STREAM_START for arguments");
    return;
  }
  // Replacing the tables of a request that is still waiting or running would
  // strand it (its input cut, its pool slot and handler forgotten).
  if (queued_.count(id) != 0 || handler_tasks_.count(id) != 0) {
    send_err(id, routing_id, error_codes::kProtocolError, AttributionClass::Internal,
             "REQ reuses the id of a request that is still queued or running");
    return;
  }

  auto input = common::make_channel<Frame>();
  // The sender is registered before the pool decides, so input frames that arrive while the
  // request is queued collect in its channel for the handler to read later.
  active_requests_.insert_or_assign(id, std::move(input.first));

  // The pool is chosen by the pattern the handler was registered under, not by the requested cap.
  // This copy outlives the request moved into the pool and serves the log message below.
  std::string pattern = match->cap_urn;
  PoolArrival arrival = with_pools(*parts_.runtime->pools(), [&](RuntimePools& pools) {
    return pools.arrive(QueuedRequest{.request_id = id,
                                      .routing_id = routing_id,
                                      .cap = cap,
                                      .pattern = pattern,
                                      .factory = std::move(match->factory),
                                      .input = std::move(input.second)});
  });
  // A request that starts at once never enters queued_; one that has to wait is started later by
  // admission_pass().
  if (arrival.started) {
    start_handler(std::move(*arrival.started));
    return;
  }
  queued_.insert(id);
  send_log(id, routing_id, "queued",
           "Request queued (position " + std::to_string(arrival.position) + " on pool '" + pattern +
               "')");
}

void RoutingLoop::start_handler(QueuedRequest request) {
  // Both ids are copied first, because the request is moved into the launcher before the last
  // tables are filled.
  const MessageId id = request.request_id;
  const std::optional<MessageId> routing_id = request.routing_id;
  auto feeds = std::make_shared<LiveFeedList>();
  TerminalClaim claim = TerminalClaim::open();
  live_feeds_.insert_or_assign(id, feeds);
  pool_patterns_.insert_or_assign(id, request.pattern);
  terminal_claims_.insert_or_assign(id, claim);
  // The task may finish before its table entries exist. Its HandlerFinished notice still waits in
  // the inbox until this thread returns to run(), so on_handler_finished() finds them complete.
  HandlerTask task = parts_.launch(HandlerStart{std::move(request), claim, std::move(feeds)});
  handler_tasks_.insert_or_assign(id, std::move(task));
  routing_ids_.insert_or_assign(id, routing_id);
}

void RoutingLoop::deliver_input(const Frame& frame) {
  if (auto active = active_requests_.find(frame.id); active != active_requests_.end()) {
    // A true result means the frame was refused. Later input of this id then finds no entry and is
    // offered to the peer calls, and if refused there it ends in the warning below.
    if (active->second.send(frame)) active_requests_.erase(active);  // its reader is gone
    return;
  }
  if (parts_.peers->deliver(frame.id, frame)) return;
  emit_runtime_event(EventLevel::kWarn,
                     "[CartridgeRuntime] " + std::string(frame.frame_type.debug_name()) +
                         " rid=" + frame.id.debug_string() +
                         " not found in active_requests or pending_peer_requests",
                     {});
}

void RoutingLoop::deliver_end(const Frame& frame, bool is_err) {
  if (is_err) {
    emit_runtime_event(EventLevel::kError,
                       "[CartridgeRuntime] ERR received: rid=" + frame.id.debug_string() +
                           " code=" + optional_text(frame.error_code()) +
                           " msg=" + optional_text(frame.error_message()),
                       {});
  }
  // Extracting the entry moves the sender into this scope: the last frame is sent first, then the
  // channel closes on return. Further input for this id no longer reaches the request.
  if (auto active = active_requests_.extract(frame.id)) {
    (void)active.mapped().send(frame);
    return;  // dropping the sender ends the request's input
  }
  if (parts_.peers->deliver_last(frame.id, frame)) return;
  if (!is_err) {
    emit_runtime_event(EventLevel::kWarn,
                       "[CartridgeRuntime] END for unknown rid=" + frame.id.debug_string() +
                           " (not in active_requests or pending_peer_requests)",
                       {});
  }
}

// Handles three cases: a queued request is removed and answered at once, a running one is cut off
// and answered when its handler finishes, and an unknown or finished one is ignored.
void RoutingLoop::on_cancel(const Frame& frame) {
  std::optional<CancelReason> reason = frame.cancel_reason();
  if (!reason) common::fatal("a Cancel frame always yields a reason");
  const MessageId& id = frame.id;
  // The first accepted cancel of a running request stands; a second would otherwise replace its
  // reason and code.
  if (cancel_reasons_.count(id) != 0) return;

  // Feeds are closed even when the claim below turns out to be lost. A queued request has none
  // yet, since start_handler() creates the list.
  if (auto feeds = live_feeds_.extract(id)) feeds.mapped()->close_all();

  std::optional<QueuedRequest> removed = with_pools(
      *parts_.runtime->pools(), [&](RuntimePools& pools) { return pools.remove_queued(id); });
  if (removed) {
    queued_.erase(id);
    active_requests_.erase(id);
    // No handler was started, so no finished notice will come and the ERR has to be sent here.
    send_err(id, removed->routing_id, cancel_code(*reason), cancel_class(*reason),
             reason->terminal_message() + " (while queued)");
    return;
  }
  if (handler_tasks_.count(id) == 0) return;

  auto claim = terminal_claims_.find(id);
  if (claim == terminal_claims_.end()) common::fatal("a running handler has a terminal claim");
  // The handler and the cancel compete for the right to end the request. If the handler was first,
  // no reason is recorded, and on_handler_finished() therefore sends no second ending.
  if (!claim->second.for_cancel()) {
    emit_runtime_event(EventLevel::kDebug,
                       "cancel for a request whose handler already ended it — nothing to send",
                       {{"rid", id.debug_string()}});
    return;
  }
  // The stored reason is what makes on_handler_finished() send the ERR. Dropping the input sender
  // next ends the handler's input without an END.
  cancel_reasons_.insert_or_assign(id, *reason);
  active_requests_.erase(id);
  parts_.credit.close_request(id, cancel_code(*reason));

  std::vector<MessageId> calls = parts_.peers->children_of(id);
  // Each peer call made by the request is cancelled at the host under its own id and with the same
  // reason, then forgotten, so that late answers to it are no longer delivered.
  for (const MessageId& call : calls) send(Frame::cancel(call, *reason));
  for (const MessageId& call : calls) (void)parts_.peers->remove(call);
}

void RoutingLoop::on_close_stream(const Frame& frame) {
  size_t closed = 0;
  // The list is looked up, not extracted, so a later CLOSE_STREAM or the final clean-up can still
  // use it. The request's input channel and its claim are untouched.
  if (auto feeds = live_feeds_.find(frame.id); feeds != live_feeds_.end()) {
    std::optional<std::string_view> stream;
    if (frame.stream_id) stream = *frame.stream_id;
    closed = feeds->second->close_stream(stream);
  }
  if (closed > 0) {
    emit_runtime_event(
        EventLevel::kInfo,
        "[CartridgeRuntime] CloseStream: closed live feed(s) — the run drains and ends naturally",
        {{"rid", frame.id.debug_string()}, {"feeds", std::to_string(closed)}});
  } else {
    emit_runtime_event(
        EventLevel::kWarn,
        "[CartridgeRuntime] CloseStream for a request with no matching open live "
        "feed — nothing to close, request continues",
        {{"rid", frame.id.debug_string()}, {"stream_id", optional_text(frame.stream_id)}});
  }
}

// Undoes what start_handler() recorded. Releasing the pool slot here lets the admission_pass() of
// the next turn start a waiting request.
void RoutingLoop::on_handler_finished(const MessageId& id) {
  handler_tasks_.erase(id);
  const auto now = std::chrono::steady_clock::now();
  // For example, a handler ending at 0 ms sets the latest time to 5000 and the due time to 500.
  // One ending at 4800 would move the due time to 5300, but it is held at 5000.
  if (!heap_release_latest_) heap_release_latest_ = now + kHeapReleaseLatest;
  heap_release_due_ = std::min(now + kHeapReleaseQuiet, *heap_release_latest_);
  auto pattern = pool_patterns_.extract(id);
  // start_handler() records a pattern for each request it starts. Without it the slot could not be
  // given back to the right pool, so its absence is fatal.
  if (!pattern) {
    common::fatal("finished handler " + id.debug_string() + " has no recorded pool pattern");
  }
  with_pools(*parts_.runtime->pools(),
             [&](RuntimePools& pools) { pools.release(pattern.mapped()); });
  parts_.credit.close_request(id, "END");
  if (auto feeds = live_feeds_.extract(id)) feeds.mapped()->close_all();
  terminal_claims_.erase(id);
  auto reason = cancel_reasons_.extract(id);
  std::optional<MessageId> routing_id;
  if (auto routing = routing_ids_.extract(id)) routing_id = routing.mapped();
  // A reason is present only when the cancel won the claim. The ERR is sent after the finished
  // notice, so it follows what the handler itself had put on the output channel.
  if (reason) {
    send_err(id, routing_id, cancel_code(reason.mapped()), cancel_class(reason.mapped()),
             reason.mapped().terminal_message());
  }
}

void RoutingLoop::shutdown() {
  inbox_.reset();
  // No frame will come from the host any more: nothing can end a request's
  // input, answer a peer call, grant credit or close a live feed. Ending them
  // here lets every handler finish instead of waiting for ever: inputs and peer
  // responses end abandoned, writers spend the credit they hold and then fail,
  // feeds stop.
  active_requests_.clear();
  parts_.peers->close_all();
  parts_.credit.seal_all(kInputEndedReason);
  for (auto& [id, feeds] : live_feeds_) feeds->close_all();

  // The loop's sender and the launcher, with whatever is bound into it, go before the join: a
  // sender kept here would hold the output channel open and leave the writer waiting.
  output_.reset();
  parts_.launch = nullptr;
  if (parts_.join_writer) parts_.join_writer();
  // The tasks are waited for before teardown() drops them; on the error paths of run() they are
  // dropped without this wait.
  for (auto& [id, task] : handler_tasks_) {
    task.wait();
  }
  teardown();
}

// Runs after shutdown() as well as alone on errors, so each step must allow being repeated.
// Afterwards the inbox and the launcher are gone and run() cannot be called again.
void RoutingLoop::teardown() {
  inbox_.reset();
  active_requests_.clear();
  handler_tasks_.clear();
  routing_ids_.clear();
  live_feeds_.clear();
  cancel_reasons_.clear();
  terminal_claims_.clear();
  pool_patterns_.clear();
  queued_.clear();
  output_.reset();
  parts_.launch = nullptr;
}

void RoutingLoop::send(Frame frame) {
  if (output_) (void)output_->send(std::move(frame));
}

void RoutingLoop::send_err(const MessageId& id, const std::optional<MessageId>& routing_id,
                           std::string_view code, AttributionClass cls, std::string message) {
  auto frame = Frame::err(id, std::string(code), cls, std::move(message), std::nullopt);
  // A frame that cannot be built from the loop's own arguments is fatal here, as in send_log(),
  // while a closed output channel is ignored in send().
  if (!frame.ok()) common::fatal(frame.error().to_string());
  frame->routing_id = routing_id;
  send(std::move(frame).value());
}

void RoutingLoop::send_log(const MessageId& id, const std::optional<MessageId>& routing_id,
                           std::string level, std::string message) {
  auto frame = Frame::log(id, std::move(level), AttributionClass::Internal, std::move(message),
                          std::nullopt);
  if (!frame.ok()) common::fatal(frame.error().to_string());
  frame->routing_id = routing_id;
  send(std::move(frame).value());
}

}  // namespace trevik::cartridge_runtime
