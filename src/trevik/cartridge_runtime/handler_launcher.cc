/*
 * Builds, in two stages, the function that turns an admitted request into a running handler. The
 * outer stage runs once per context and fixes what its requests share; the inner one runs per
 * request and wires a frame sender, a demultiplexed input and a peer invoker before handing them
 * to the handler task. Request fields are used up along the way, so order matters: the cap text is
 * read by the lookups first, and the cap and factory move out only in the final step.
 */
#include "trevik/cartridge_runtime/handler_launcher.h"

#include <memory>
#include <optional>
#include <utility>

#include "trevik/cartridge_runtime/channel_frame_sender.h"
#include "trevik/cartridge_runtime/file_path_context.h"
#include "trevik/cartridge_runtime/handler_task.h"
#include "trevik/cartridge_runtime/live_feed_context.h"
#include "trevik/cartridge_runtime/live_feed_resolver.h"
#include "trevik/cartridge_runtime/peer_invoker_impl.h"
#include "trevik/cartridge_runtime/request_demux.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {

LauncherFactory host_handler_launcher() {
  return [](HandlerContext context) -> HandlerLauncher {
    // Stays null when the runtime has no manifest; otherwise one immutable copy is shared by the
    // requests of this launcher.
    std::shared_ptr<const CapManifest> manifest;
    if (context.runtime->manifest()) {
      manifest = std::make_shared<const CapManifest>(*context.runtime->manifest());
    }
    // The closure is not mutable, so the captured context is const and each launch copies from it,
    // leaving it intact for the next request.
    return [context = std::move(context), manifest](HandlerStart start) -> HandlerTask {
      const CartridgeRuntime& runtime = *context.runtime;
      QueuedRequest& request = start.request;
      // A separate copy per request, empty when there is no manifest, in the form both context
      // factories accept.
      std::optional<CapManifest> manifest_copy;
      if (manifest) manifest_copy = *manifest;

      // The contexts find the cap's definition by its canonical text. A request
      // whose cap has no such context simply has no file-path or live-feed
      // arguments.
      std::string canonical = request.cap;
      // A cap that does not parse keeps its original spelling for the lookup.
      if (auto parsed = urn::CapUrn::from_string(request.cap); parsed.ok()) {
        canonical = parsed->to_string();
      }
      std::optional<FilePathContext> file_paths;
      if (auto made = FilePathContext::create(canonical, manifest_copy); made.ok()) {
        file_paths.emplace(std::move(made).value());
      }
      std::unique_ptr<LiveFeedResolver> live_feeds;
      if (auto made = LiveFeedContext::create(request.cap, manifest_copy, runtime.overruns(),
                                              start.live_feeds);
          made.ok()) {
        // The resolver stays null when no context can be made.
        live_feeds = live_feed_resolver(std::move(made).value());
      }

      // Shared by the input's credit grants and the handler, so both send through the same object.
      auto sender = std::make_shared<ChannelFrameSender>(context.output, runtime.drop_counters());
      InputPackage input = demux_multi_stream(
          *context.pool, std::move(request.input), std::move(file_paths), std::move(live_feeds),
          RequestGrantSource{request.request_id, request.routing_id, sender,
                             context.limits.initial_credit});
      auto peer = std::make_shared<PeerInvokerImpl>(
          PeerInvokerImpl::Config{.parent_request_id = request.request_id,
                                  .parent_routing_id = request.routing_id,
                                  .output = context.output,
                                  .pending = context.peers,
                                  .drops = runtime.drop_counters(),
                                  .credit_router = context.credit,
                                  .max_chunk = context.limits.max_chunk,
                                  .initial_credit = context.limits.initial_credit,
                                  .pool = context.pool});
      // The sender can be moved here because the demultiplexer was given its own shared_ptr copy.
      return spawn_handler(*context.pool,
                           HandlerArgs{.factory = std::move(request.factory),
                                       .cap_urn = std::move(request.cap),
                                       .request_id = request.request_id,
                                       .routing_id = request.routing_id,
                                       .sender = std::move(sender),
                                       .input = std::move(input),
                                       .peer = std::move(peer),
                                       .manifest = manifest,
                                       .max_chunk = context.limits.max_chunk,
                                       .max_frame = context.limits.max_frame,
                                       .initial_credit = context.limits.initial_credit,
                                       .credit_router = context.credit,
                                       .live_policy = runtime.live_policy(),
                                       .claim = std::move(start.claim),
                                       .finished = context.finished});
    };
  };
}

}  // namespace trevik::cartridge_runtime
