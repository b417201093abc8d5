/*
 * Adapts a LiveFeedContext to the resolver interface by forwarding both questions to it. The
 * adapter owns its context, so the returned resolver keeps alive the feed list and overrun counter
 * that the context shares.
 */
#include "trevik/cartridge_runtime/live_feed_resolver.h"

#include <utility>

#include "trevik/cartridge_runtime/live_feed_context.h"

namespace trevik::cartridge_runtime {
namespace {

class ContextResolver final : public LiveFeedResolver {
 public:
  explicit ContextResolver(LiveFeedContext context) : context_(std::move(context)) {}

  bool is_live_feed(std::string_view media_urn) const override {
    return context_.is_live_feed(media_urn);
  }

  common::Result<InputStream, StreamError> resolve(const std::string& stream_id,
                                                   const std::string& reference,
                                                   const Bytes& selector) override {
    // The selector is passed on as a view of the caller's bytes, which must stay unchanged until
    // this call returns.
    return context_.resolve(stream_id, reference, selector);
  }

 private:
  LiveFeedContext context_;
};

}  // namespace

std::unique_ptr<LiveFeedResolver> live_feed_resolver(LiveFeedContext context) {
  return std::make_unique<ContextResolver>(std::move(context));
}

}  // namespace trevik::cartridge_runtime
