/*
 * Answers the peer's opening frame and settles the limits for the rest of the connection.
 * handshake_accept runs in a fixed order: read one frame, check its type and version, require all
 * four limits, negotiate them, send the reply, then switch reader and writer over. The first
 * failed step returns at once, so both keep their earlier limits unless the reply was written.
 */
#include "trevik/io/handshake.h"

#include <algorithm>
#include <optional>
#include <string>

#include "trevik/credit/initial_credit.h"
#include "trevik/frame_type.h"
#include "trevik/io/frame_format.h"

namespace trevik {

namespace {

// Only absence is an error here. A present 0 passes on to the negotiation, where
// chunk_limit_for_frame raises it to 1 and negotiated_initial_credit refuses it.
common::Result<uint64_t, CborError> required_limit(std::optional<uint64_t> value,
                                                   const char* name) {
  if (!value)
    return common::err(CborError::handshake(std::string("HELLO missing required ") + name));
  return *value;
}

}  // namespace

uint64_t chunk_limit_for_frame(uint64_t max_chunk, uint64_t max_frame) {
  // The comparison guards an unsigned subtraction: with max_frame 100, 100 - 256 would wrap to a
  // huge room, so room becomes 1 instead. With max_frame 1000 the room is 744. The outer max also
  // lifts a max_chunk of 0 to 1.
  uint64_t room = max_frame > kChunkFrameOverhead ? max_frame - kChunkFrameOverhead : 1;
  return std::max<uint64_t>(1, std::min(max_chunk, room));
}

common::Result<uint64_t, CborError> negotiated_initial_credit(uint64_t ours, uint64_t theirs) {
  if (auto credit = negotiate_initial_credit(ours, theirs)) return *credit;
  return common::err(CborError::handshake(
      "initial_credit negotiates to zero (ours " + std::to_string(ours) + ", theirs " +
      std::to_string(theirs) + ") — a stream needs a window of at least one chunk"));
}

common::Result<Limits, CborError> handshake_accept(FrameReader& reader, FrameWriter& writer,
                                                   Bytes manifest, const PoolStates& pools) {
  auto read = reader.read();
  if (!read.ok()) return common::err(std::move(read).error());
  if (!read->has_value()) {
    return common::err(CborError::handshake("connection closed before receiving HELLO"));
  }
  const Frame& hello = **read;
  if (hello.frame_type != FrameType::Hello) {
    return common::err(
        CborError::handshake("expected HELLO, got " + std::string(hello.frame_type.debug_name())));
  }

  std::optional<CborInt> version = hello.hello_version();
  if (!version) return common::err(CborError::handshake("HELLO missing required version"));
  // Compared as CborInt, so a negative or very large version counts as a mismatch without being
  // narrowed first.
  if (*version != CborInt::from_u64(kProtocolVersion)) {
    // The host's number as sent, whatever its size or sign.
    return common::err(CborError::handshake("protocol version mismatch: ours " +
                                            std::to_string(kProtocolVersion) + ", theirs " +
                                            version->to_string()));
  }

  auto max_frame = required_limit(hello.hello_max_frame(), "max_frame");
  if (!max_frame.ok()) return common::err(std::move(max_frame).error());
  auto max_chunk = required_limit(hello.hello_max_chunk(), "max_chunk");
  if (!max_chunk.ok()) return common::err(std::move(max_chunk).error());
  auto max_reorder = required_limit(hello.hello_max_reorder_buffer(), "max_reorder_buffer");
  if (!max_reorder.ok()) return common::err(std::move(max_reorder).error());
  auto their_credit = required_limit(hello.hello_initial_credit(), "initial_credit");
  if (!their_credit.ok()) return common::err(std::move(their_credit).error());

  auto credit = negotiated_initial_credit(kOwnLimits.initial_credit, *their_credit);
  if (!credit.ok()) return common::err(std::move(credit).error());

  const uint64_t frame_limit = std::min(*max_frame, kOwnLimits.max_frame);
  // The chunk limit depends on the frame limit just settled, not on the host's own value. If the
  // host sends max_frame 100,000 and max_chunk 262,144, the result is 100,000 and 99,744.
  Limits negotiated{
      .max_frame = frame_limit,
      .max_chunk = chunk_limit_for_frame(std::min(*max_chunk, kOwnLimits.max_chunk), frame_limit),
      .max_reorder_buffer = std::min(*max_reorder, kOwnLimits.max_reorder_buffer),
      .initial_credit = *credit,
  };

  std::string pools_json = encode_pool_states(pools);
  Frame reply = Frame::hello_with_manifest(negotiated, std::move(manifest),
                                           Bytes(pools_json.begin(), pools_json.end()));
  // Sent under the writer's earlier limits, because the reply carries the whole manifest. If the
  // host offers max_frame 1000, a manifest of 5000 bytes would be refused as too large were the
  // negotiated limits already set.
  if (auto sent = writer.write(reply); !sent.ok()) return common::err(std::move(sent).error());

  reader.set_limits(negotiated);
  writer.set_limits(negotiated);
  return negotiated;
}

}  // namespace trevik
