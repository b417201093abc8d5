// Capture backends: from a live reference (a media URN naming a device family) to an open
// live feed.
//
// Families, tested in this order: the synthetic test source, the microphone and the webcam.
// Only the synthetic source exists in this system; the device families are refused with an
// explanation, any other reference as not a device family. Any thread.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "trevik/live_feed/bridge.h"
#include "urn/media_urn.h"

namespace trevik::capture {

inline constexpr std::string_view kSyntheticFamily = "media:live;synthetic";
inline constexpr std::string_view kMicrophoneFamily = "media:audio;live;microphone";
inline constexpr std::string_view kWebcamFamily = "media:image;live;webcam";

// Opens a feed for `reference` with `selector`, drops counted in `overruns`. Refusals are
// handler errors; nothing is started then.
common::Result<OpenFeed, RuntimeError> open(std::string_view reference,
                                            const LiveFeedSelector& selector,
                                            std::shared_ptr<OverrunCounter> overruns,
                                            const FeedEnv& env = FeedEnv::system());

// Whether `reference` belongs to `family` (one of the constants above): it refines the
// family's media URN. A comparison that fails counts as no.
bool backend_for(const urn::MediaUrn& reference, std::string_view family);

}  // namespace trevik::capture
