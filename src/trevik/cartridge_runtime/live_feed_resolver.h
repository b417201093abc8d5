// LiveFeedResolver: what the request input demultiplexer asks about live-feed
// arguments. An argument whose media URN names a live feed carries a selector
// instead of data; the demultiplexer collects the selector's bytes and, at the
// argument's STREAM_END, has the resolver turn it into an input stream fed by
// the capture backend.
//
// The demultiplexer owns its resolver and calls it from its own thread only.
// Host and command-line modes resolve through the request's LiveFeedContext
// (live_feed_resolver(context)); tests may put in resolvers of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "trevik/cartridge_runtime/input_stream.h"
#include "trevik/cbor_value.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

class LiveFeedResolver {
 public:
  LiveFeedResolver() = default;
  LiveFeedResolver(const LiveFeedResolver&) = delete;
  LiveFeedResolver& operator=(const LiveFeedResolver&) = delete;
  virtual ~LiveFeedResolver() = default;

  // Whether the argument with this media URN is a live feed. Never fails.
  virtual bool is_live_feed(std::string_view media_urn) const = 0;

  // The stream for the live-feed argument `stream_id` whose media URN is
  // `reference`, given the bytes of its selector; or the refusal, which fails
  // the request's whole input.
  virtual common::Result<InputStream, StreamError> resolve(const std::string& stream_id,
                                                           const std::string& reference,
                                                           const Bytes& selector) = 0;
};

class LiveFeedContext;

// A resolver that asks `context`.
std::unique_ptr<LiveFeedResolver> live_feed_resolver(LiveFeedContext context);

}  // namespace trevik::cartridge_runtime
