// LiveFeedContext: how the input demultiplexing of one request turns a live-feed argument
// (an argument whose media URN is a live reference such as "media:live;synthetic") into an
// input stream fed by a capture backend.
//
// resolve() finds the media the items are delivered as, in this order: the served cap's
// argument equivalent to the reference (its first stdin source); else the cap's main input,
// which the device family's content must conform to. It then checks that the argument is a
// sequence, reads the selector, opens the capture backend, files the feed in the request's
// LiveFeedList under the argument's stream id, and returns the stream. Every refusal is a
// StreamError::Protocol; nothing is opened or filed before the backend opens.
//
// One per request, owned by its demultiplexer. Holds a copy of the manifest, the runtime's
// overrun counter and the request's feed list (shared with the routing loop). resolve() may
// be called from any thread; the context is not changed by it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "trevik/cartridge_runtime/input_stream.h"
#include "trevik/cartridge_runtime/live_feed_list.h"
#include "trevik/live_feed/feed_env.h"
#include "trevik/manifest.h"
#include "trevik/overrun_counter.h"
#include "trevik/runtime_error.h"
#include "trevik/stream_error.h"

namespace cap {
struct CapArg;
}
namespace urn {
class MediaUrn;
}

namespace trevik::cartridge_runtime {

class LiveFeedContext {
 public:
  // The context for the cap named by `cap_urn` (any cap URN text; the canonical text is
  // kept). Fails with Handler "live-feed context: cap URN '<text>' does not parse: <error>".
  // Feeds run their threads on `env`.
  static common::Result<LiveFeedContext, RuntimeError> create(
      std::string_view cap_urn, std::optional<CapManifest> manifest,
      std::shared_ptr<OverrunCounter> overruns, std::shared_ptr<LiveFeedList> feeds,
      FeedEnv env = FeedEnv::system());

  // Whether `media_urn` parses as a media URN carrying the marker tag live. Never fails.
  bool is_live_feed(std::string_view media_urn) const;

  // The argument stream for the live reference `reference` of argument stream `stream_id`,
  // `selector` being the argument's content (empty gives the default selector). The stream
  // is unbounded, carries the backend's description as its meta and no receive credit.
  common::Result<InputStream, StreamError> resolve(std::string_view stream_id,
                                                   std::string_view reference,
                                                   std::span<const uint8_t> selector) const;

  const std::string& cap_urn() const { return cap_urn_; }

 private:
  LiveFeedContext(std::string cap_urn, std::optional<CapManifest> manifest,
                  std::shared_ptr<OverrunCounter> overruns, std::shared_ptr<LiveFeedList> feeds,
                  FeedEnv env)
      : cap_urn_(std::move(cap_urn)),
        manifest_(std::move(manifest)),
        overruns_(std::move(overruns)),
        feeds_(std::move(feeds)),
        env_(std::move(env)) {}

  // The argument through which `reference` is delivered and the media it is delivered as.
  struct Target {
    const cap::CapArg* arg;
    std::string delivered_urn;
  };
  common::Result<Target, std::string> find_target(std::string_view reference,
                                                  const urn::MediaUrn& media) const;

  std::string cap_urn_;
  std::optional<CapManifest> manifest_;
  std::shared_ptr<OverrunCounter> overruns_;
  std::shared_ptr<LiveFeedList> feeds_;
  FeedEnv env_;
};

}  // namespace trevik::cartridge_runtime
