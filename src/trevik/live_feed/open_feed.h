// What an opened live feed hands to the cartridge runtime: the source's description, the
// handle that closes the feed, and the receiving end of the feed's item channel.
//
// The channel holds at most kFeedChannelEntries unread entries. Each entry is an item (the
// payload as a CBOR byte string and its meta map) or the feed's failure; after the last
// entry the channel reports its end (common::Receiver::recv gives nothing). Item meta is a
// CBOR map with its keys in byte order:
//   "capture_ts_us": wall-clock capture time, microseconds since the Unix epoch;
//   "gap": only after a loss: {"dropped": items lost, "duration_us": this item's pts_us
//          minus the previous delivered item's, 0 for the first item or when negative};
//   "pts_us": presentation time; "seq": the item's sequence number.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>

#include "common/channel.h"
#include "trevik/cbor_value.h"
#include "trevik/live_feed/handle.h"
#include "trevik/stream_error.h"

namespace trevik {

inline constexpr size_t kFeedChannelEntries = 8;

struct FeedItem {
  CborValue value;  // a byte string
  CborValue meta;   // a map

  bool operator==(const FeedItem&) const = default;
};

using FeedEntry = std::variant<FeedItem, StreamError>;

// A capture source's description of its feed.
using FeedDescription = std::map<std::string, CborValue>;

struct OpenFeed {
  FeedDescription description;
  LiveFeedHandle handle;
  common::Receiver<FeedEntry> items;
};

}  // namespace trevik
