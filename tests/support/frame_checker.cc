/*
 * Follows the data-flow frames of a cartridge through three levels, each with its own state.
 * received() looks at the flow: whether it has ended and which seq comes next. It hands stream
 * frames to check_stream_frame(), which looks up the stream, and that hands CHUNKs to
 * check_chunk() for index, checksum, encoding and credit. Broken rules are appended as text and
 * never thrown, so frames must be fed in arrival order, and grants reported through granted()
 * before the CHUNKs that spend them.
 */
#include "support/frame_checker.h"

#include <functional>

#include "support/fnv1a.h"
#include "trevik/cbor_reader.h"
#include "trevik/flow/data_flow.h"

namespace test_support {

using trevik::Frame;
using trevik::FrameType;

size_t StreamKey::Hash::operator()(const StreamKey& k) const {
  return k.flow.hash() * 31 + std::hash<std::string>{}(k.stream_id);
}

std::string describe(const Frame& frame) {
  std::string text = std::string(frame.frame_type.debug_name()) +
                     " seq=" + std::to_string(frame.seq) + " of " + frame.id.debug_string();
  if (frame.routing_id) text += " via " + frame.routing_id->debug_string();
  if (frame.stream_id) text += " stream \"" + *frame.stream_id + "\"";
  return text;
}

void FrameChecker::violation(const Frame& frame, const std::string& what) {
  violations_.push_back(describe(frame) + ": " + what);
}

void FrameChecker::received(const Frame& frame) {
  if (!trevik::in_data_flow(frame.frame_type)) return;
  trevik::FlowKey flow = frame.flow_key();
  if (ended_.contains(flow)) {
    violation(frame, "arrived after its flow's END or ERR");
    return;
  }
  // A flow not seen before gets 0 here, so its first frame must carry seq 0. With arrivals 0, 2, 3
  // only the 2 is reported, because the expected number then becomes 3.
  uint64_t& next = next_seq_[flow];
  if (frame.seq != next) {
    violation(frame, "seq " + std::to_string(frame.seq) + ", expected " + std::to_string(next));
  }
  // Numbering goes on from what arrived, so one skip is reported once.
  next = frame.seq + 1;

  switch (frame.frame_type) {
    case FrameType::End:
    case FrameType::Err:
      ended_.insert(flow);
      // The counter is no longer needed, since ended_ turns away later frames before the lookup
      // above. `next` refers to the erased entry and must not be used from here on.
      next_seq_.erase(flow);
      break;
    case FrameType::StreamStart:
    case FrameType::Chunk:
    case FrameType::StreamEnd:
      check_stream_frame(frame);
      break;
    default:
      break;
  }
}

void FrameChecker::check_stream_frame(const Frame& frame) {
  if (!frame.stream_id) {
    violation(frame, "has no stream id");
    return;
  }
  StreamKey key{frame.flow_key(), *frame.stream_id};
  auto it = streams_.find(key);
  if (frame.frame_type == FrameType::StreamStart) {
    if (it != streams_.end()) {
      violation(frame, "starts a stream that has already started");
      return;
    }
    // The initial credit is read once, at the start of the stream, so a later set_limits() leaves
    // streams that are already open unchanged.
    streams_.emplace(key, Stream{.is_sequence = frame.is_sequence.value_or(false),
                                 .credit = static_cast<int64_t>(limits_.initial_credit)});
    return;
  }
  if (it == streams_.end()) {
    violation(frame, "belongs to a stream that never started");
    return;
  }
  Stream& stream = it->second;
  if (stream.ended) {
    violation(frame, "arrived after its stream's STREAM_END");
    return;
  }
  if (frame.frame_type == FrameType::Chunk) {
    check_chunk(frame, stream);
    return;
  }
  // Set before the count is compared, so a stream with a wrong chunk_count is closed all the same.
  stream.ended = true;
  // An absent chunk_count never equals a number, so it is reported even for a stream without
  // CHUNKs.
  if (frame.chunk_count != stream.chunks) {
    violation(frame, "chunk_count " +
                         (frame.chunk_count ? std::to_string(*frame.chunk_count) : "absent") +
                         ", but " + std::to_string(stream.chunks) + " CHUNKs came");
  }
}

void FrameChecker::check_chunk(const Frame& frame, Stream& stream) {
  // The decoder refuses a CHUNK without chunk_index or checksum.
  uint64_t index = frame.chunk_index.value_or(0);
  if (index != stream.next_index) {
    violation(frame, "chunk index " + std::to_string(index) + ", expected " +
                         std::to_string(stream.next_index));
  }
  stream.next_index = index + 1;
  // Counts arrivals, not indexes: after CHUNKs 0 and 2, next_index is 3 but chunks is 2, and
  // STREAM_END must say 2.
  ++stream.chunks;

  static const trevik::Bytes kEmpty;
  const trevik::Bytes& payload = frame.payload ? *frame.payload : kEmpty;
  uint64_t sum = fnv1a64(payload);
  if (frame.checksum != sum) {
    violation(frame, "checksum " + std::to_string(frame.checksum.value_or(0)) +
                         ", but the payload's FNV-1a 64 is " + std::to_string(sum));
  }
  if (!stream.is_sequence) {
    auto item = trevik::read_cbor_item(payload);
    if (!item.ok() || item->consumed != payload.size()) {
      violation(frame, "payload is not the CBOR encoding of exactly one value");
    }
  }
  // The CHUNK is paid for before the test: a balance of 1 may drop to 0, the next CHUNK makes it
  // -1 and is reported, and so is each further one until a grant lifts the balance.
  if (--stream.credit < 0) {
    violation(frame, "overspends credit (balance " + std::to_string(stream.credit) + ")");
  }
}

void FrameChecker::granted(const StreamKey& stream, uint64_t n) {
  auto it = streams_.find(stream);
  if (it != streams_.end()) it->second.credit += static_cast<int64_t>(n);
}

std::optional<int64_t> FrameChecker::credit(const StreamKey& stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return std::nullopt;
  return it->second.credit;
}

}  // namespace test_support
