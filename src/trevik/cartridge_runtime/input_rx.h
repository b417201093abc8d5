// InputRx: the receiving end of one input stream's item channel. Streams made
// by the request demultiplexer read unbounded channels of input items; live
// feeds read the bounded channel of their capture bridge, whose producer drops
// items when the consumer falls behind, and whose entries become input items
// as they are read (the item's meta map with its text keys, or the feed's
// error). Both are read the same way.
//
// Owned by one consumer at a time; the channel itself is thread-safe. Dropping
// a live feed's InputRx tells the feed that its consumer is gone.
#pragma once

#include <optional>
#include <variant>

#include "common/channel.h"
#include "trevik/cartridge_runtime/input_item.h"
#include "trevik/live_feed/open_feed.h"

namespace trevik::cartridge_runtime {

class InputRx {
 public:
  enum class Kind { Bounded, Unbounded };
  enum class TryStatus { Item, Empty, Disconnected };
  struct Try {
    TryStatus status;
    std::optional<InputItem> item;  // set exactly when status == Item
  };

  // A live feed's item channel.
  static InputRx bounded(common::Receiver<FeedEntry> rx) { return InputRx(std::move(rx)); }
  static InputRx unbounded(common::Receiver<InputItem> rx) { return InputRx(std::move(rx)); }

  Kind kind() const {
    return std::holds_alternative<common::Receiver<FeedEntry>>(rx_) ? Kind::Bounded
                                                                    : Kind::Unbounded;
  }

  // Never waits: an item; Empty while the sending end exists and nothing is
  // queued; Disconnected once it is gone and nothing is left.
  Try try_recv();
  // Waits for the next item; nothing once the channel is closed and empty.
  std::optional<InputItem> recv();

 private:
  explicit InputRx(common::Receiver<FeedEntry> rx) : rx_(std::move(rx)) {}
  explicit InputRx(common::Receiver<InputItem> rx) : rx_(std::move(rx)) {}

  std::variant<common::Receiver<InputItem>, common::Receiver<FeedEntry>> rx_;
};

// A live feed's entry as an input item. Meta entries whose key is not text are
// left out (a feed writes text keys only).
InputItem to_input_item(FeedEntry entry);

}  // namespace trevik::cartridge_runtime
