/*
 * Reads either of two channel types through the same two calls and hands out input items from
 * both. Entries of a feed channel are converted by to_input_item() as they are read, on the
 * consumer's thread; items of the other channel pass through unchanged.
 */
#include "trevik/cartridge_runtime/input_rx.h"

#include <string>
#include <type_traits>
#include <utility>

namespace trevik::cartridge_runtime {
namespace {

template <typename T>
InputRx::Try to_try(common::RecvResult<T> got) {
  switch (got.status) {
    case common::RecvStatus::kItem:
      if constexpr (std::is_same_v<T, InputItem>) {
        return {InputRx::TryStatus::Item, std::move(got.item)};
      } else {
        return {InputRx::TryStatus::Item, to_input_item(std::move(*got.item))};
      }
    case common::RecvStatus::kDisconnected:
      return {InputRx::TryStatus::Disconnected, std::nullopt};
    default:
      return {InputRx::TryStatus::Empty, std::nullopt};
  }
}

}  // namespace

InputItem to_input_item(FeedEntry entry) {
  if (StreamError* error = std::get_if<StreamError>(&entry)) {
    return common::err(std::move(*error));
  }
  FeedItem& item = std::get<FeedItem>(entry);
  std::optional<Meta> meta;
  // Meta that is not a map leaves the item without meta, while an empty map gives a present but
  // empty one. If a text key occurs twice, the later entry wins.
  if (CborValue::Map* entries = item.meta.as_map()) {
    meta.emplace();
    for (auto& [key, value] : *entries) {
      if (std::string* name = key.as_text())
        meta->insert_or_assign(std::move(*name), std::move(value));
    }
  }
  return InputValue{std::move(item.value), std::move(meta)};
}

InputRx::Try InputRx::try_recv() {
  return std::visit([](auto& rx) { return to_try(rx.try_recv()); }, rx_);
}

std::optional<InputItem> InputRx::recv() {
  if (auto* items = std::get_if<common::Receiver<InputItem>>(&rx_)) return items->recv();
  std::optional<FeedEntry> entry = std::get<common::Receiver<FeedEntry>>(rx_).recv();
  if (!entry) return std::nullopt;
  return to_input_item(std::move(*entry));
}

}  // namespace trevik::cartridge_runtime
