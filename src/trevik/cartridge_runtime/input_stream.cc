/*
 * Takes values off a stream's channel and returns receive credit along the way. recv_data() first
 * tries the channel without waiting, then passes the item to take(), which counts its credit.
 * collect_bytes() repeats this until the channel ends; it does not ask check_bounded() itself, so
 * that is up to its caller.
 */
#include "trevik/cartridge_runtime/input_stream.h"

#include "trevik/cbor_writer.h"

namespace trevik::cartridge_runtime {

namespace {

// Values are joined without separators: the text "ab" followed by the integer 5 gives the bytes 61
// 62 05.
common::Result<void, StreamError> append_value(Bytes& out, const CborValue& value) {
  if (const std::string* text = value.as_text()) {
    out.insert(out.end(), text->begin(), text->end());
    return {};
  }
  if (const Bytes* bytes = value.as_bytes()) {
    out.insert(out.end(), bytes->begin(), bytes->end());
    return {};
  }
  auto encoded = encode_cbor(value);
  if (!encoded.ok()) {
    return common::err(StreamError::decode("Failed to encode CBOR: " + encoded.error()));
  }
  out.insert(out.end(), encoded->begin(), encoded->end());
  return {};
}

}  // namespace

common::Result<CborValue, StreamError> InputStream::take(InputItem item) {
  if (!item.ok()) return common::err(std::move(item).error());
  if (grant) grant->consumed();
  return std::move(item).value().value;
}

common::Result<std::optional<CborValue>, StreamError> InputStream::recv_data() {
  InputRx::Try got = rx.try_recv();
  if (got.status == InputRx::TryStatus::Disconnected) return std::optional<CborValue>();
  if (got.status == InputRx::TryStatus::Empty) {
    // Held credit must go back before the wait: a sender that has run out could not send the very
    // item this read waits for, and both sides would stall.
    if (grant) grant->flush();
    got.item = rx.recv();
    if (!got.item) return std::optional<CborValue>();
  }
  auto value = take(std::move(*got.item));
  if (!value.ok()) return common::err(std::move(value).error());
  return std::optional<CborValue>(std::move(value).value());
}

common::Result<void, StreamError> InputStream::check_bounded(std::string_view operation) const {
  if (!unbounded) return {};
  return common::err(StreamError::protocol(
      std::string(operation) +
      " refused: stream is unbounded (no length promise) — consume incrementally with recv() "
      "(L16)"));
}

common::Result<Bytes, StreamError> InputStream::collect_bytes() {
  Bytes out;
  for (;;) {
    auto next = recv_data();
    if (!next.ok()) return common::err(std::move(next).error());
    if (!next->has_value()) return out;
    if (auto appended = append_value(out, **next); !appended.ok()) {
      return common::err(std::move(appended).error());
    }
  }
}

}  // namespace trevik::cartridge_runtime
