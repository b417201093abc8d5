// FrameChecker: the host's watch over every frame a cartridge sends. It checks
// the protocol's bookkeeping rules, keeps the credit ledger of the cartridge's
// output streams, and records each broken rule as a violation text that names
// the frame.
//
// Per flow (request id, plus routing id when present):
//  - the frames of a request's data flow (REQ, CHUNK, END, LOG, ERR,
//    STREAM_START, STREAM_END) carry seq 0, 1, 2, ... in the order they arrive;
//  - END or ERR ends the flow: no frame of the flow may follow, a second END or
//    ERR included.
// Per stream (flow plus stream id):
//  - one STREAM_START before any CHUNK; nothing after STREAM_END, whose
//    chunk_count equals the CHUNKs that came;
//  - CHUNK indexes run 0, 1, 2, ...; the checksum is the FNV-1a 64 of the
//    payload; outside sequence streams the payload is the CBOR encoding of
//    exactly one value (its size is not held to max_chunk: an array element or
//    a map entry goes out whole, however large);
//  - credit: the stream starts with the negotiated initial credit, each CHUNK
//    costs one unit, each grant of the host adds to it, and it never goes below
//    zero.
// Frames outside the data flow (HELLO, HEARTBEAT, CANCEL, CREDIT, ...) are not
// numbered and are not checked here.
//
// Not thread-safe: one test thread owns a checker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trevik/frame.h"
#include "trevik/limits.h"
#include "trevik/message_id.h"

namespace test_support {

struct StreamKey {
  trevik::FlowKey flow;
  std::string stream_id;

  bool operator==(const StreamKey&) const = default;
  struct Hash {
    size_t operator()(const StreamKey& k) const;
  };
};

// "Chunk seq=3 of Uuid(...)" with " via <routing id>" and " stream \"s\"" when
// the frame has them.
std::string describe(const trevik::Frame& frame);

class FrameChecker {
 public:
  // Uses limits.initial_credit (set after the handshake).
  explicit FrameChecker(const trevik::Limits& limits = {}) : limits_(limits) {}
  void set_limits(const trevik::Limits& limits) { limits_ = limits; }
  const trevik::Limits& limits() const { return limits_; }

  // Checks one frame received from the cartridge.
  void received(const trevik::Frame& frame);
  // The host granted `n` more CHUNKs to a cartridge stream. Grants to a stream
  // that has not started are ignored.
  void granted(const StreamKey& stream, uint64_t n);
  // Records a violation found elsewhere (framing, handshake, a missing END).
  void add_violation(std::string text) { violations_.push_back(std::move(text)); }

  // The stream's credit balance (negative once overspent); absent before its
  // STREAM_START.
  std::optional<int64_t> credit(const StreamKey& stream) const;
  // Whether the flow has had its END or ERR.
  bool ended(const trevik::FlowKey& flow) const { return ended_.contains(flow); }

  const std::vector<std::string>& violations() const { return violations_; }
  std::vector<std::string> take_violations() { return std::exchange(violations_, {}); }

 private:
  struct Stream {
    bool is_sequence = false;
    bool ended = false;
    uint64_t next_index = 0;
    uint64_t chunks = 0;
    int64_t credit = 0;
  };

  void check_stream_frame(const trevik::Frame& frame);
  void check_chunk(const trevik::Frame& frame, Stream& stream);
  void violation(const trevik::Frame& frame, const std::string& what);

  trevik::Limits limits_;
  std::unordered_map<trevik::FlowKey, uint64_t> next_seq_;
  std::unordered_set<trevik::FlowKey> ended_;
  std::unordered_map<StreamKey, Stream, StreamKey::Hash> streams_;
  std::vector<std::string> violations_;
};

}  // namespace test_support
