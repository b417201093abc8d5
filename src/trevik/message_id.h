// MessageId: identifies a request and, with a routing id, a flow. Either 16 raw
// UUID bytes or an unsigned 64-bit integer; the variant takes part in equality
// and hashing, so Uint 5 never equals any Uuid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace trevik {

class MessageId {
 public:
  using UuidBytes = std::array<uint8_t, 16>;

  static MessageId uuid(const UuidBytes& bytes) { return MessageId(bytes); }
  static MessageId uint(uint64_t v) { return MessageId(v); }
  // A fresh random version 4 UUID (RFC 4122 version and variant bits set), from
  // the operating system's random source; callable from any thread.
  static MessageId new_uuid();

  bool is_uuid() const { return std::holds_alternative<UuidBytes>(v_); }
  bool is_uint() const { return std::holds_alternative<uint64_t>(v_); }
  const UuidBytes* as_uuid() const { return std::get_if<UuidBytes>(&v_); }
  std::optional<uint64_t> as_uint() const;

  // "Uint(5)" or "Uuid(0f1e2d3c-4b5a-4987-a6b5-c4d3e2f10a1b)".
  std::string debug_string() const;

  bool operator==(const MessageId&) const = default;
  size_t hash() const;

 private:
  explicit MessageId(const UuidBytes& b) : v_(b) {}
  explicit MessageId(uint64_t v) : v_(v) {}
  std::variant<uint64_t, UuidBytes> v_;
};

inline std::ostream& operator<<(std::ostream& os, const MessageId& id) {
  return os << id.debug_string();
}

// The key of one flow: frames share a flow when both parts are equal (an absent
// routing id equals only an absent one).
struct FlowKey {
  MessageId id;
  std::optional<MessageId> routing_id;

  bool operator==(const FlowKey&) const = default;
  size_t hash() const;
};

}  // namespace trevik

template <>
struct std::hash<trevik::MessageId> {
  size_t operator()(const trevik::MessageId& id) const { return id.hash(); }
};

template <>
struct std::hash<trevik::FlowKey> {
  size_t operator()(const trevik::FlowKey& k) const { return k.hash(); }
};
