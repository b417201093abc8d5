#include "trevik/cartridge_runtime/handler_task.h"

#include <utility>

#include "common/fatal.h"
#include "ops/contexts.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/cartridge_runtime/response_outputs.h"
#include "trevik/cartridge_runtime/runtime_events.h"
#include "trevik/cartridge_runtime/stream_id.h"
#include "trevik/cartridge_runtime/terminal_frames.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

namespace {

std::string failure_event(const char* what, const HandlerArgs& args, const RuntimeError& error) {
  return std::string("[CartridgeRuntime] ") + what + " FAILED: cap='" + args.cap_urn +
         "' rid=" + args.request_id.debug_string() + " error=" + error.to_string();
}

// Makes the op, performs it with the request and, on success, closes the
// outputs. The op and the handler's reference to the request are dropped before
// it returns (the op may keep its own).
std::optional<RuntimeError> perform_op(HandlerArgs& args, ResponseOutputs outputs) {
  ops::OpPtr op = args.factory();
  if (op == nullptr) common::fatal("the op factory for '" + args.cap_urn + "' made no op");
  auto request = std::make_shared<Request>(std::move(outputs), args.peer, args.live_policy,
                                           std::move(args.input));
  std::optional<RuntimeError> failure;
  {
    ops::DryContext dry;
    ops::WetContext wet;
    wet.insert_arc("request", request);
    common::Result<void, ops::OpError> result = op->perform(dry, wet);
    if (!result.ok()) failure = result.error().to_runtime_error();
  }
  if (!failure) end_outputs(request->outputs);
  request.reset();
  op.reset();
  return failure;
}

// Sends the handler's terminal frame when it wins the claim. A failure of the op
// itself is reported as an event first (an early failure was reported already).
void send_terminal(const HandlerArgs& args, const std::optional<RuntimeError>& failure,
                   bool op_failed) {
  if (!args.claim.for_handler()) {
    emit_runtime_event(EventLevel::kDebug,
                       "the request was cancelled first — the handler's terminal is not sent",
                       {{"rid", args.request_id.debug_string()}});
    return;
  }
  if (op_failed) {
    emit_runtime_event(EventLevel::kError, failure_event("handler", args, *failure), {});
  }
  Frame terminal = failure ? handler_err_frame(args.request_id, args.routing_id, *failure)
                           : handler_end_frame(args.request_id, args.routing_id);
  // Nobody is left to tell when the output path has closed.
  (void)args.sender->send(terminal);
}

// The whole task; `args` is dropped when it returns.
void run_handler(HandlerArgs args) {
  auto make_stream = [&args](const std::string& media_urn) {
    return OutputStream(args.sender, new_stream_id(), media_urn, args.request_id, args.routing_id,
                        args.max_chunk)
        .with_credit(args.initial_credit, args.credit_router)
        .with_frame_limit(args.max_frame);
  };
  common::Result<ResponseOutputs, RuntimeError> outputs =
      ResponseOutputs::for_cap(args.cap_urn, args.manifest.get(), make_stream);
  std::optional<RuntimeError> failure;
  bool op_failed = false;
  if (!outputs.ok()) {
    failure = std::move(outputs).error();
    emit_runtime_event(EventLevel::kError,
                       failure_event("response media derivation", args, *failure), {});
    // Nobody reads the input now; its demultiplexer stops at its next delivery.
    InputPackage unread = std::move(args.input);
  } else {
    failure = perform_op(args, std::move(outputs).value());
    op_failed = failure.has_value();
  }
  send_terminal(args, failure, op_failed);
  (void)args.finished.send(args.request_id);
}

// A task the pool could not take: the request fails at once.
void refuse_handler(HandlerArgs args) {
  send_terminal(args, RuntimeError::handler("no thread could be started to run the handler"), true);
  (void)args.finished.send(args.request_id);
}

}  // namespace

HandlerTask spawn_handler(common::CachedThreadPool& pool, HandlerArgs args) {
  struct Spawned {
    std::optional<HandlerArgs> args;
    std::promise<void> done;
  };
  auto spawned = std::make_shared<Spawned>(Spawned{std::move(args), {}});
  HandlerTask handle(spawned->done.get_future().share());
  auto take_args = [](Spawned& s) {
    HandlerArgs taken = std::move(*s.args);
    s.args.reset();
    return taken;
  };
  bool started = pool.submit([spawned, take_args] {
    run_handler(take_args(*spawned));
    spawned->done.set_value();
  });
  if (!started) {
    refuse_handler(take_args(*spawned));
    spawned->done.set_value();
  }
  return handle;
}

}  // namespace trevik::cartridge_runtime
