/*
 * Chooses what serves a live reference by testing its media URN against one family after another.
 * open parses the reference once, and backend_for does each comparison. A match with the synthetic
 * family goes on to bridge_feed, which creates the sink and calls the source back with it. Every
 * other path returns a handler error before any feed state exists.
 */
#include "trevik/live_feed/capture.h"

#include <string>
#include <utility>

#include "common/fatal.h"
#include "platform/capture_devices.h"
#include "trevik/live_feed/synthetic_source.h"

namespace trevik::capture {
namespace {

RuntimeError device_capture_refused(std::string_view reference) {
  return RuntimeError::handler(
      "this build has no device capture (kestrane built without the 'capture' feature) — live "
      "reference '" +
      std::string(reference) +
      "' cannot be resolved here; run it through a capture-capable host or cartridge");
}

}  // namespace

// The family must parse, or the process stops: it is expected to be a constant of the program,
// unlike the reference, whose parse errors open returns to its caller.
bool backend_for(const urn::MediaUrn& reference, std::string_view family) {
  auto pattern = urn::MediaUrn::from_string(family);
  if (!pattern) common::fatal("BUG: capture family constant is an invalid media URN");
  // The direction matters: the family is the pattern and the reference is the value tested against
  // it. Swapped, the call would ask whether the family refines the reference.
  auto accepts = pattern->tagged().accepts(reference.tagged());
  return accepts.ok() && *accepts;
}

common::Result<OpenFeed, RuntimeError> open(std::string_view reference,
                                            const LiveFeedSelector& selector,
                                            std::shared_ptr<OverrunCounter> overruns,
                                            const FeedEnv& env) {
  auto media = urn::MediaUrn::from_string(reference);
  if (!media) {
    return common::err(
        RuntimeError::handler("live-feed reference URN '" + std::string(reference) +
                              "' is not a valid media URN: " + media.error().to_string()));
  }
  // The first match wins, so a reference that several families accept goes to the synthetic
  // source.
  if (backend_for(*media, kSyntheticFamily)) {
    return bridge_feed(
        selector, std::move(overruns),
        [](const LiveFeedSelector& s, LiveFeedSink sink,
           const FeedEnv& e) -> common::Result<FeedDescription, RuntimeError> {
          return synthetic::open(s, std::move(sink), e);
        },
        env);
  }
  if (backend_for(*media, kMicrophoneFamily) || backend_for(*media, kWebcamFamily)) {
    if (!platform::device_capture_available()) {
      return common::err(device_capture_refused(reference));
    }
    // A device source would open here through bridge_feed, as the synthetic source does;
    // none is built for any platform yet.
    return common::err(device_capture_refused(reference));
  }
  // Reached by a reference that is a valid media URN but that none of the three families accepts.
  return common::err(RuntimeError::handler(
      "no capture backend exists for live reference '" + std::string(reference) +
      "' — it is not a known device family (microphone, webcam, synthetic)"));
}

}  // namespace trevik::capture
