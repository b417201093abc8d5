// InputRx: the receiving end of one input stream's item channel. Streams made
// by the request demultiplexer read unbounded channels; live feeds read bounded
// ones, whose producer drops items when the consumer falls behind. Both are
// read the same way.
//
// Owned by one consumer at a time; the channel itself is thread-safe.
#pragma once

#include <optional>

#include "common/channel.h"
#include "trevik/cartridge_runtime/input_item.h"

namespace trevik::cartridge_runtime {

class InputRx {
 public:
  enum class Kind { Bounded, Unbounded };
  enum class TryStatus { Item, Empty, Disconnected };
  struct Try {
    TryStatus status;
    std::optional<InputItem> item;  // set exactly when status == Item
  };

  static InputRx bounded(common::Receiver<InputItem> rx) {
    return InputRx(Kind::Bounded, std::move(rx));
  }
  static InputRx unbounded(common::Receiver<InputItem> rx) {
    return InputRx(Kind::Unbounded, std::move(rx));
  }

  Kind kind() const { return kind_; }

  // Never waits: an item; Empty while the sending end exists and nothing is
  // queued; Disconnected once it is gone and nothing is left.
  Try try_recv();
  // Waits for the next item; nothing once the channel is closed and empty.
  std::optional<InputItem> recv();

 private:
  InputRx(Kind kind, common::Receiver<InputItem> rx) : kind_(kind), rx_(std::move(rx)) {}

  Kind kind_;
  common::Receiver<InputItem> rx_;
};

}  // namespace trevik::cartridge_runtime
