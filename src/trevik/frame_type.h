// FrameType: the kind of a frame, one byte on the wire. Wire value 2 is not a kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace trevik {

class FrameType {
 public:
  enum Value : uint8_t {
    Hello = 0,
    Req = 1,
    Chunk = 3,
    End = 4,
    Log = 5,
    Err = 6,
    Heartbeat = 7,
    StreamStart = 8,
    StreamEnd = 9,
    RelayNotify = 10,
    RelayState = 11,
    Cancel = 12,
    Credit = 13,
    CloseStream = 14,
    Policy = 15,
  };

  // Every kind in wire order; a kind's position here is its dense index (the
  // column of per-kind counters).
  static constexpr std::array<Value, 15> ALL = {
      Hello,     Req,         Chunk,      End,    Log,    Err,         Heartbeat, StreamStart,
      StreamEnd, RelayNotify, RelayState, Cancel, Credit, CloseStream, Policy};

  constexpr FrameType(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  constexpr uint8_t wire() const { return v_; }
  // The kind with this wire value; absent for 2 and anything above 15.
  static std::optional<FrameType> from_wire(uint64_t wire);
  // Position in ALL (HELLO 0, REQ 1, CHUNK 2, ... POLICY 14).
  constexpr size_t index() const { return v_ < 2 ? size_t{v_} : size_t{v_} - 1; }

  // Lower-case name used in messages: "hello", "stream_start", ...
  std::string_view as_str() const;
  // Name in messages that print a kind with the debug format: "Hello", "StreamStart", ...
  std::string_view debug_name() const;

 private:
  Value v_;
};

inline std::ostream& operator<<(std::ostream& os, FrameType t) { return os << t.debug_name(); }

}  // namespace trevik
