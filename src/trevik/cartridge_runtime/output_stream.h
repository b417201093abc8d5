// OutputStream: how an op sends one stream of results (one per output of a
// request, one per argument of an outgoing peer call). It turns values into
// STREAM_START, CHUNK and STREAM_END frames, waits for one unit of send credit
// before every CHUNK, cuts byte and text data at the stream's maximum chunk,
// merges small byte writes (CoalesceBuf), and sends LOG frames for diagnostics
// and progress. It never writes to a descriptor: every frame goes to its
// FrameSender.
//
// Every CHUNK carries the CBOR encoding of exactly one value: a byte string, a
// text string, an array element, a two-element array [key, value] for a map
// entry, or a whole scalar. Array elements and map entries are never split.
//
// A producer calls start() once, then any number of emit_cbor()/write(), then
// close(). log(), log_for_argument() and progress() may be called at any time.
// The calls that send CHUNKs block while the stream has no credit; a closed
// credit gate ends such a wait with an error.
//
// CHUNKs keep their order, but the checksums of large byte writes may be
// computed on helper threads after write() has returned (ChunkPipeline), so a
// LOG sent meanwhile can go out ahead of such CHUNKs; flush(), close() and the
// destructor wait for them.
//
// Thread-safe: every operation takes the stream by const reference; each piece
// of state has its own lock, held only for a few steps and never across a wait
// or a send. Move-only; a moved-from stream must not be used.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "trevik/attribution_class.h"
#include "trevik/cartridge_runtime/chunk_pipeline.h"
#include "trevik/cartridge_runtime/coalesce_buf.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/cbor_value.h"
#include "trevik/credit/credit_gate.h"
#include "trevik/credit/credit_router.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class OutputStream {
 public:
  using Status = common::Result<void, RuntimeError>;

  // The maximum chunk of a discarding stream.
  static constexpr uint64_t kDefaultMaxChunk = 262'144;

  // A stream that has not started: no output name, no credit gate (it never
  // waits), empty coalescing buffer, counters at 0. A maximum chunk of 0 is taken
  // as 1, so byte writes always make progress. The frame limit starts at the
  // protocol's absolute ceiling (kAbsoluteMaxFrame); see with_frame_limit().
  OutputStream(std::shared_ptr<FrameSender> sender, std::string stream_id, std::string media_urn,
               MessageId request_id, std::optional<MessageId> routing_id, uint64_t max_chunk);

  OutputStream(OutputStream&&) noexcept;
  OutputStream& operator=(OutputStream&&) noexcept;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  // For code paths that need a stream whose output nobody reads: a
  // DiscardingFrameSender, stream id "test", media URN "*", a fresh random
  // request id, maximum chunk 262,144, no credit gate and no frame limit.
  static OutputStream discarding();

  // The stream with a new credit gate opened with `initial_credit` units, which
  // start() registers in `router` under (request id, stream id). A gate or router
  // the stream had before is released.
  OutputStream with_credit(uint64_t initial_credit, CreditRouter router) &&;

  // The largest encoded frame body the stream may hand its sender (the
  // connection's negotiated max_frame); absent means no limit (command-line
  // output, discarding streams). A value whose CHUNK would be larger fails the
  // emit with a handler error before any of its frames is sent, so one oversized
  // item fails its request instead of the writer refusing the frame.
  OutputStream with_frame_limit(std::optional<uint64_t> max_frame) &&;

  // The stream with the clock of its coalescing age rule replaced (tests).
  OutputStream with_coalesce_clock(CoalesceClock clock) &&;

  // Names the output that STREAM_START announces in its `output` field (set
  // for every declared output but the main one). Call before start().
  void set_output_name(std::string name);

  const std::string& stream_id() const { return stream_id_; }
  const std::string& media_urn() const { return media_urn_; }
  const std::optional<std::string>& output_name() const { return output_name_; }
  const MessageId& request_id() const { return request_id_; }
  const std::optional<MessageId>& routing_id() const { return routing_id_; }
  uint64_t max_chunk() const { return max_chunk_; }
  // The stream's credit gate, absent for a stream that never waits.
  const std::shared_ptr<CreditGate>& credit_gate() const { return gate_; }

  // Sets the mode (sequence or single value), registers the credit gate in the
  // router and sends STREAM_START with `meta`; the sender's result. A second
  // start fails with "stream already started" and sends nothing.
  Status start(bool is_sequence, std::optional<Meta> meta) const;
  bool is_started() const;
  // Success when the stream was started in the mode asked for.
  Status check_mode(bool is_sequence) const;

  // Sends one value (single-value mode): bytes are coalesced like write(); a
  // text is cut into pieces of at most the maximum chunk, each ending on a
  // character boundary; an array goes element by element, a map entry by entry
  // as [key, value]; anything else as one CHUNK. Texts, maps and scalars flush
  // pending bytes first; arrays do not. Empty bytes, texts and arrays send
  // nothing. What was sent before a failure stays sent.
  Status emit_cbor(const CborValue& value) const;
  // Raw bytes through the coalescing buffer (single-value mode).
  Status write(std::span<const uint8_t> bytes) const;
  // Sends what the coalescing buffer holds, and waits until every CHUNK
  // written before has gone to the sender.
  Status flush() const;
  // Waits until every CHUNK queued before has gone to the sender (the
  // destructor does too), without flushing.
  void settle() const;
  // Flushes and sends STREAM_END, once: later calls, and a close of a stream
  // that never started, succeed without sending anything. After a failed flush
  // the stream stays closed.
  Status close() const;

  // Sends `bytes` as byte-string CHUNKs of at most the maximum chunk each, each
  // after one unit of credit. An empty batch sends nothing. Large batches may
  // still be on their way when it returns (their checksums computed on helper
  // threads); a send failure then surfaces at the next write, flush or close.
  Status write_batch(std::span<const uint8_t> bytes) const;
  // Takes one unit of send credit, waiting while the gate has none; fails with
  // "credit gate closed: <reason>" once the gate is closed.
  Status acquire_credit() const;
  // Encodes `value` and sends it as the next CHUNK, without taking credit;
  // returns once it has gone to the sender.
  Status send_chunk(const CborValue& value) const;
  Frame start_frame(bool is_sequence, std::optional<Meta> meta) const;
  // STREAM_END carrying the number of CHUNKs sent.
  Status send_stream_end() const;

  // LOG frames. They take no credit and their send errors are dropped. A frame
  // that no LOG may be (an empty level or message, the level "progress", an
  // empty argument URN) is dropped instead of sent.
  void log(const std::string& level, AttributionClass cls, const std::string& message) const;
  void log_for_argument(const std::string& level, AttributionClass cls, const std::string& message,
                        const std::string& arg_urn) const;
  void progress(float fraction, const std::string& message) const;

  // CHUNKs sent so far.
  uint64_t chunk_count() const;

  // Marks the value this stream carries as an answer that reports a failure
  // (an op that answers rather than fails, such as a download whose record says
  // it did not succeed). Frames are unchanged: a host reads the answer itself;
  // the command line exits with status 1 after printing it.
  void mark_answer_reports_failure() const;
  bool answer_reports_failure() const;

 private:
  enum class Mode { NotStarted, Write, Sequence };
  struct Locked;

  // The CBOR encoding of `value`, or "Failed to encode CBOR: ...".
  static common::Result<Bytes, RuntimeError> encode(const CborValue& value);
  // Fails when a CHUNK carrying `payload` could exceed the frame limit.
  Status check_fits(const Bytes& payload) const;
  // Takes credit for every payload of a group, then queues the group as the
  // next CHUNKs; the pieces that had credit go even when a later one has none.
  Status queue_group(std::vector<Bytes> group) const;
  // Credit, then send, for payloads that have passed check_fits(), in groups;
  // returns once they have gone to the sender.
  Status send_all(std::vector<Bytes> payloads) const;
  Status emit_text(const std::string& text) const;
  Frame stamped(Frame frame) const;

  std::shared_ptr<FrameSender> sender_;
  std::string stream_id_;
  std::string media_urn_;
  std::optional<std::string> output_name_;
  MessageId request_id_;
  std::optional<MessageId> routing_id_;
  uint64_t max_chunk_;
  std::optional<uint64_t> max_frame_;
  std::shared_ptr<CreditGate> gate_;
  std::optional<CreditRouter> router_;
  std::shared_ptr<CoalesceBuf> coalesce_;
  SettledPipeline chunks_;
  std::unique_ptr<Locked> locked_;
};

}  // namespace trevik::cartridge_runtime
