// LiveFeedSelector: how a live-feed argument asks for its data, read from the argument's
// JSON selector record.
//
//   {"device": "...", "params": {...}, "stop": {"duration_ms": 500, "max_items": 10},
//    "on_overrun": "drop-oldest"}
//
// Every key is optional; an unknown or repeated key is refused. Each record may also be
// given as an array of its values in key order (the selector's array holds at least the
// device; the stop record's array holds both limits). The policy may also be written in
// the object form {"fail": null}. An empty (or all-white-space) selector is the default.
//
// Plain values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "trevik/runtime_error.h"

namespace common::json {
class Reader;
}

namespace trevik {

// What a full ring does with the next item.
enum class OverrunPolicy {
  kDropOldest,  // "drop-oldest": the oldest queued item is lost
  kFail,        // "fail": the feed ends with a FEED_OVERRUN error
};

// When a feed ends by itself; absent limits never end it.
struct LiveFeedStop {
  std::optional<uint64_t> duration_ms;  // after this long from the opening
  std::optional<uint64_t> max_items;    // after this many items were pushed

  bool operator==(const LiveFeedStop&) const = default;
};

// The ring between producer and consumer holds this many items unless "ring" says otherwise.
inline constexpr size_t kDefaultRingItems = 64;
// Larger "ring" values are cut to this: the ring's storage is reserved up front.
inline constexpr size_t kMaxRingItems = 65'536;

struct LiveFeedSelector {
  std::optional<std::string> device;                 // the device families' input
  nlohmann::json params = nlohmann::json::object();  // backend and ring settings
  LiveFeedStop stop;
  OverrunPolicy on_overrun = OverrunPolicy::kDropOldest;

  // Reads a selector. The bytes are read as UTF-8 (ill-formed sequences become U+FFFD) and
  // trimmed of Unicode white space first. A refusal is the handler error
  // "live-feed selector is not a valid selector record: <reader error> (value: <text>)".
  static common::Result<LiveFeedSelector, RuntimeError> parse(std::span<const uint8_t> bytes);
  static common::Result<LiveFeedSelector, RuntimeError> parse(std::string_view text);

  // The parameter `key` when it is a non-negative JSON integer; absent for any other value.
  std::optional<uint64_t> unsigned_param(std::string_view key) const;

  // The ring capacity from "ring": at least 1, at most kMaxRingItems, kDefaultRingItems
  // when the parameter is absent or not a non-negative integer.
  size_t ring_capacity() const;

  bool operator==(const LiveFeedSelector&) const = default;
};

// Readers for records that embed a selector (see common/json/read.h).
bool read_json(common::json::Reader& r, OverrunPolicy& out);
bool read_json(common::json::Reader& r, LiveFeedStop& out);
bool read_json(common::json::Reader& r, LiveFeedSelector& out);

}  // namespace trevik
