#include "trevik/cartridge_runtime/input_rx.h"

namespace trevik::cartridge_runtime {

InputRx::Try InputRx::try_recv() {
  common::RecvResult<InputItem> got = rx_.try_recv();
  switch (got.status) {
    case common::RecvStatus::kItem:
      return {TryStatus::Item, std::move(got.item)};
    case common::RecvStatus::kDisconnected:
      return {TryStatus::Disconnected, std::nullopt};
    default:
      return {TryStatus::Empty, std::nullopt};
  }
}

std::optional<InputItem> InputRx::recv() { return rx_.recv(); }

}  // namespace trevik::cartridge_runtime
