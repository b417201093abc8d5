/*
 * Runs one op in this process as a host would have it run. The payload becomes frames queued on a
 * channel, a demultiplexer on a pool thread turns them into the request's input package, and the
 * op runs on the calling thread with that package and the outputs made for the cap. The output
 * streams share one CliFrameSender, so what it learns from one stream's start applies to the
 * chunks that follow. Setup errors return before the op is made, and the outputs are ended only
 * after the op succeeds.
 */
#include "trevik/cartridge_runtime/cli_dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "common/fatal.h"
#include "ops/contexts.h"
#include "trevik/cartridge_runtime/cli_frame_sender.h"
#include "trevik/cartridge_runtime/cli_request_frames.h"
#include "trevik/cartridge_runtime/live_feed_context.h"
#include "trevik/cartridge_runtime/live_feed_list.h"
#include "trevik/cartridge_runtime/live_feed_resolver.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/cartridge_runtime/peer_invoker.h"
#include "trevik/cartridge_runtime/request.h"
#include "trevik/cartridge_runtime/request_demux.h"
#include "trevik/cartridge_runtime/response_outputs.h"
#include "trevik/cartridge_runtime/stream_id.h"

namespace trevik::cartridge_runtime {

namespace {

// The live-feed arguments of the request; none when the context cannot be made.
std::unique_ptr<LiveFeedResolver> live_feeds_for(const CartridgeRuntime& runtime,
                                                 const cap::Cap& cap,
                                                 std::shared_ptr<LiveFeedList> feeds) {
  auto context = LiveFeedContext::create(cap.urn_string(), runtime.manifest(), runtime.overruns(),
                                         std::move(feeds));
  if (!context.ok()) return nullptr;
  return live_feed_resolver(std::move(context).value());
}

}  // namespace

common::Result<CommandOutcome, RuntimeError> dispatch_cli_payload(const CartridgeRuntime& runtime,
                                                                  const ops::OpFactory& handler,
                                                                  const cap::Cap& cap,
                                                                  const Bytes& payload,
                                                                  const CliIo& io) {
  auto sender = std::make_shared<CliFrameSender>(CliStreamEmitter(false, io.out, io.err));

  // One id serves the whole run: it is given to the input frames here and to each output stream
  // below.
  MessageId request_id = MessageId::new_uuid();
  auto frames = cli_request_frames(payload, request_id);
  if (!frames.ok()) return common::err(std::move(frames).error());
  // All input is queued, and the sending end dropped, before the op starts.
  auto [input_tx, input_rx] = common::make_channel<Frame>();
  for (Frame& frame : *frames) {
    // The name is chosen before the send because the frame is moved away by it. A value coming
    // back from send means failure, the reverse of the Result types used elsewhere here.
    const char* what = frame.frame_type == FrameType::StreamStart ? "STREAM_START"
                       : frame.frame_type == FrameType::Chunk     ? "CHUNK"
                       : frame.frame_type == FrameType::StreamEnd ? "STREAM_END"
                                                                  : "END";
    if (input_tx.send(std::move(frame)).has_value()) {
      return common::err(RuntimeError::handler(std::string("Failed to send ") + what));
    }
  }
  { auto dropped = std::move(input_tx); }

  // The demultiplexer's thread; the pool's destructor waits for it, which cannot
  // take long: its whole input is queued and ends with END.
  common::CachedThreadPool pool;
  // Feeds still open when the dispatch ends are closed with it.
  auto feeds = std::make_shared<LiveFeedList>();
  // Declared after the pool, so it is destroyed first on each return path: the feeds are closed
  // before the pool's destructor waits for its threads.
  struct CloseFeeds {
    std::shared_ptr<LiveFeedList> feeds;
    ~CloseFeeds() { feeds->close_all(); }
  } close_feeds{feeds};

  InputPackage input = demux_multi_stream(pool, std::move(input_rx), std::nullopt,
                                          live_feeds_for(runtime, cap, feeds), std::nullopt);

  // Each stream gets its own id, because the sender drops the chunks of unprinted outputs by
  // stream id. The lambda captures locals by reference and must not be called after this function
  // returns.
  auto make_stream = [&](const std::string& media_urn) {
    return OutputStream(sender, new_stream_id(), media_urn, request_id, std::nullopt, kCliMaxChunk)
        .with_frame_limit(std::nullopt);
  };
  const CapManifest* manifest = runtime.manifest() ? &*runtime.manifest() : nullptr;
  auto outputs = ResponseOutputs::for_cap(cap.urn_string(), manifest, make_stream);
  if (!outputs.ok()) return common::err(std::move(outputs).error());

  ops::OpPtr op = handler();
  if (op == nullptr) common::fatal("the op factory for '" + cap.urn_string() + "' made no op");
  // With no host there is no POLICY frame: command-line runs may reach the network.
  runtime.live_policy()->set(NetworkPolicy::Full);
  // The outputs and the input are moved into the request; from here on they are reached only
  // through it.
  auto request =
      std::make_shared<Request>(std::move(outputs).value(), std::make_shared<NoPeerInvoker>(),
                                runtime.live_policy(), std::move(input));
  // Kept outside the block so that the error outlives the contexts. The wet context, with its
  // reference to the request, is gone before the outputs are ended.
  std::optional<RuntimeError> failure;
  {
    ops::DryContext dry;
    ops::WetContext wet;
    wet.insert_arc("request", request);
    common::Result<void, ops::OpError> result = op->perform(dry, wet);
    if (!result.ok()) failure = result.error().to_runtime_error();
  }
  if (failure) return common::err(std::move(*failure));
  // Reached only when the op succeeded, so a failed run sends no normal end for its outputs.
  end_outputs(request->outputs);
  return request->outputs.primary.stream.answer_reports_failure()
             ? CommandOutcome::kAnswerReportsFailure
             : CommandOutcome::kSucceeded;
}

}  // namespace trevik::cartridge_runtime
