#include "trevik/cartridge_runtime/output_stream.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "trevik/cartridge_runtime/discarding_frame_sender.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"

namespace trevik::cartridge_runtime {

struct OutputStream::Locked {
  mutable std::mutex mode_mu;
  Mode mode GUARDED_BY(mode_mu) = Mode::NotStarted;
  std::atomic<bool> closed{false};
  std::atomic<bool> answer_reports_failure{false};
};

namespace {

const char* mode_name(bool is_sequence) { return is_sequence ? "sequence" : "write"; }

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the CBOR head of a byte string of `length` bytes.
uint64_t bytes_head_size(uint64_t length) {
  if (length < 24) return 1;
  if (length <= 0xFF) return 2;
  if (length <= 0xFFFF) return 3;
  if (length <= 0xFFFFFFFF) return 5;
  return 9;
}

}  // namespace

OutputStream::OutputStream(std::shared_ptr<FrameSender> sender, std::string stream_id,
                           std::string media_urn, MessageId request_id,
                           std::optional<MessageId> routing_id, uint64_t max_chunk)
    : sender_(std::move(sender)),
      stream_id_(std::move(stream_id)),
      media_urn_(std::move(media_urn)),
      request_id_(std::move(request_id)),
      routing_id_(std::move(routing_id)),
      max_chunk_(std::max<uint64_t>(max_chunk, 1)),
      max_frame_(kAbsoluteMaxFrame),
      coalesce_(std::make_shared<CoalesceBuf>()),
      locked_(std::make_unique<Locked>()) {
  chunks_ = SettledPipeline(ChunkPipeline::create(
      sender_,
      [request_id = request_id_, stream_id = stream_id_, routing_id = routing_id_](
          Bytes payload, uint64_t index, uint64_t checksum) {
        Frame frame = Frame::chunk(request_id, stream_id, 0, std::move(payload), index, checksum);
        if (routing_id) frame.routing_id = *routing_id;
        return frame;
      },
      &ChecksumHelpers::shared()));
}

// Moving over a stream, or dropping it, waits for its CHUNKs still on their
// way (SettledPipeline).
OutputStream::OutputStream(OutputStream&&) noexcept = default;
OutputStream& OutputStream::operator=(OutputStream&&) noexcept = default;
OutputStream::~OutputStream() = default;

void OutputStream::settle() const { chunks_.settle(); }

OutputStream OutputStream::discarding() {
  OutputStream stream(std::make_shared<DiscardingFrameSender>(), "test", "*", MessageId::new_uuid(),
                      std::nullopt, kDefaultMaxChunk);
  stream.max_frame_.reset();
  return stream;
}

OutputStream OutputStream::with_credit(uint64_t initial_credit, CreditRouter router) && {
  gate_ = std::make_shared<CreditGate>(initial_credit);
  router_ = std::move(router);
  return std::move(*this);
}

OutputStream OutputStream::with_frame_limit(std::optional<uint64_t> max_frame) && {
  max_frame_ = max_frame;
  return std::move(*this);
}

OutputStream OutputStream::with_coalesce_clock(CoalesceClock clock) && {
  coalesce_ = std::make_shared<CoalesceBuf>(std::move(clock));
  return std::move(*this);
}

void OutputStream::set_output_name(std::string name) { output_name_ = std::move(name); }

Frame OutputStream::stamped(Frame frame) const {
  if (routing_id_) frame.routing_id = *routing_id_;
  return frame;
}

Frame OutputStream::start_frame(bool is_sequence, std::optional<Meta> meta) const {
  Frame frame = Frame::stream_start(request_id_, stream_id_, media_urn_, is_sequence);
  if (output_name_) frame.output = *output_name_;
  frame.meta = std::move(meta);
  return stamped(std::move(frame));
}

OutputStream::Status OutputStream::start(bool is_sequence, std::optional<Meta> meta) const {
  {
    std::lock_guard lock(locked_->mode_mu);
    if (locked_->mode != Mode::NotStarted) {
      return common::err(RuntimeError::handler("stream already started"));
    }
    locked_->mode = is_sequence ? Mode::Sequence : Mode::Write;
  }
  if (gate_ && router_) {
    CreditRouter router = *router_;  // a handle on the shared table
    router.register_gate(request_id_, stream_id_, gate_);
  }
  return sender_->send_owned(start_frame(is_sequence, std::move(meta)));
}

bool OutputStream::is_started() const {
  std::lock_guard lock(locked_->mode_mu);
  return locked_->mode != Mode::NotStarted;
}

OutputStream::Status OutputStream::check_mode(bool is_sequence) const {
  Mode mode;
  {
    std::lock_guard lock(locked_->mode_mu);
    mode = locked_->mode;
  }
  if (mode == Mode::NotStarted) {
    return common::err(
        RuntimeError::handler("stream not started: call start() before write/emit_list_item"));
  }
  bool started_as_sequence = mode == Mode::Sequence;
  if (started_as_sequence != is_sequence) {
    return common::err(RuntimeError::handler(std::string("stream mode conflict: started as ") +
                                             mode_name(started_as_sequence) + " but called with " +
                                             mode_name(is_sequence)));
  }
  return {};
}

OutputStream::Status OutputStream::acquire_credit() const {
  if (!gate_) return {};
  auto taken = gate_->acquire(1);
  if (!taken.ok()) return common::err(RuntimeError::handler(taken.error().to_string()));
  return {};
}

common::Result<Bytes, RuntimeError> OutputStream::encode(const CborValue& value) {
  auto encoded = encode_cbor(value);
  if (!encoded.ok()) {
    return common::err(RuntimeError::handler("Failed to encode CBOR: " + encoded.error()));
  }
  return std::move(encoded).value();
}

OutputStream::Status OutputStream::check_fits(const Bytes& payload) const {
  if (!max_frame_) return {};
  // Everything in a CHUNK but its payload and stream id takes well under this.
  constexpr uint64_t kHeaderBound = 256;
  if (payload.size() + stream_id_.size() + kHeaderBound <= *max_frame_) return {};
  // Near the limit the frame is measured exactly. The bound takes the largest sequence number,
  // index and checksum, so the writer's later stamping cannot push the frame over.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Frame probe = stamped(Frame::chunk(request_id_, stream_id_, kMax, {}, kMax, kMax));
  auto empty = encode_frame(probe);
  if (!empty.ok()) return common::err(RuntimeError::cbor(std::move(empty).error()));
  uint64_t size = empty->size() - 1 + bytes_head_size(payload.size()) + payload.size();
  if (size > *max_frame_) {
    return common::err(RuntimeError::handler(
        "value too large for one frame: its CHUNK would take up to " + std::to_string(size) +
        " bytes, the frame limit is " + std::to_string(*max_frame_) +
        " (send large data as bytes or text, which are cut into chunks)"));
  }
  return {};
}

OutputStream::Status OutputStream::send_chunk(const CborValue& value) const {
  auto payload = encode(value);
  if (!payload.ok()) return common::err(std::move(payload).error());
  if (auto fits = check_fits(*payload); !fits.ok()) return fits;
  std::vector<Bytes> one;
  one.push_back(std::move(payload).value());
  if (auto queued = chunks_->submit(std::move(one)); !queued.ok()) return queued;
  return chunks_->drain();
}

OutputStream::Status OutputStream::queue_group(std::vector<Bytes> group) const {
  if (group.empty()) return {};
  if (!gate_) return chunks_->submit(std::move(group));
  if (auto all = gate_->try_acquire(group.size()); all.ok() && *all) {
    return chunks_->submit(std::move(group));
  }
  // Credit runs short: every piece takes its own, and the pieces that have it
  // are queued before a wait, since the peer may grant more only once it has
  // seen them. When the gate closes, the pieces that had credit still go.
  size_t credited = 0;
  auto queue_credited = [&]() -> Status {
    if (credited == 0) return {};
    std::vector<Bytes> ready(std::make_move_iterator(group.begin()),
                             std::make_move_iterator(group.begin() + credited));
    group.erase(group.begin(), group.begin() + credited);
    credited = 0;
    return chunks_->submit(std::move(ready));
  };
  while (credited < group.size()) {
    auto taken = gate_->try_acquire(1);
    if (taken.ok() && *taken) {
      ++credited;
      continue;
    }
    if (auto queued = queue_credited(); !queued.ok()) return queued;
    if (auto credit = acquire_credit(); !credit.ok()) return credit;
    ++credited;
  }
  return queue_credited();
}

OutputStream::Status OutputStream::send_all(std::vector<Bytes> payloads) const {
  // The checksums of a group are computed together, which is several times
  // faster than one after another (chunk_checksums).
  constexpr size_t kGroup = 16;
  for (size_t first = 0; first < payloads.size(); first += kGroup) {
    const size_t n = std::min(kGroup, payloads.size() - first);
    // A single group (the usual case) moves on whole, without a new vector.
    std::vector<Bytes> group =
        n == payloads.size()
            ? std::move(payloads)
            : std::vector<Bytes>(std::make_move_iterator(payloads.begin() + first),
                                 std::make_move_iterator(payloads.begin() + first + n));
    if (auto sent = queue_group(std::move(group)); !sent.ok()) {
      (void)chunks_->drain();
      return sent;
    }
  }
  return chunks_->drain();
}

OutputStream::Status OutputStream::write_batch(std::span<const uint8_t> bytes) const {
  // Pieces go out in groups of four, whose checksums are computed together,
  // possibly on a helper thread while this one copies the next group (see
  // ChunkPipeline). Each piece is copied once, straight into its CHUNK's
  // payload (the CBOR byte string), and that payload moves on with its frame.
  // A piece that cannot be sent ends the call after the pieces before it were
  // queued. The call returns while its last groups may still be on their way:
  // flush() and close() wait for them.
  constexpr size_t kGroup = 4;
  for (size_t offset = 0; offset < bytes.size();) {
    std::vector<Bytes> payloads;
    payloads.reserve(kGroup);
    std::optional<RuntimeError> fault;
    while (payloads.size() < kGroup && offset < bytes.size()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(max_chunk_, bytes.size() - offset));
      CborWriter writer(n + 9);
      writer.bytes(bytes.subspan(offset, n));
      auto payload = std::move(writer).finish();
      if (!payload.ok()) {
        fault = RuntimeError::handler("Failed to encode CBOR: " + payload.error());
        break;
      }
      if (auto fits = check_fits(*payload); !fits.ok()) {
        fault = std::move(fits).error();
        break;
      }
      payloads.push_back(std::move(payload).value());
      offset += n;
    }
    if (auto queued = queue_group(std::move(payloads)); !queued.ok()) return queued;
    if (fault) return common::err(std::move(*fault));
  }
  return {};
}

OutputStream::Status OutputStream::write(std::span<const uint8_t> bytes) const {
  if (auto mode = check_mode(false); !mode.ok()) return mode;
  if (bytes.empty()) return {};
  // A large write that finds nothing buffered would be copied into the buffer
  // only to leave it again whole: it is sent from the caller's memory instead.
  if (coalesce_passes_through(*coalesce_, bytes.size())) return write_batch(bytes);
  std::optional<Bytes> batch = coalesce_append(*coalesce_, bytes);
  if (!batch) return {};
  return write_batch(*batch);
}

OutputStream::Status OutputStream::flush() const {
  std::optional<Bytes> batch = coalesce_take(*coalesce_);
  if (batch) {
    if (auto written = write_batch(*batch); !written.ok()) {
      (void)chunks_->drain();
      return written;
    }
  }
  return chunks_->drain();
}

OutputStream::Status OutputStream::emit_text(const std::string& text) const {
  // The cut points are found before anything is sent, so a text that cannot be
  // cut fails whole.
  std::vector<Bytes> payloads;
  for (size_t offset = 0; offset < text.size();) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(max_chunk_, text.size() - offset));
    while (n > 0 && offset + n < text.size() &&
           is_continuation(static_cast<uint8_t>(text[offset + n]))) {
      --n;
    }
    if (n == 0)
      return common::err(RuntimeError::handler("Cannot split text on character boundary"));
    auto payload = encode(CborValue::text(text.substr(offset, n)));
    if (!payload.ok()) return common::err(std::move(payload).error());
    if (auto fits = check_fits(*payload); !fits.ok()) return fits;
    payloads.push_back(std::move(payload).value());
    offset += n;
  }
  return send_all(std::move(payloads));
}

OutputStream::Status OutputStream::emit_cbor(const CborValue& value) const {
  if (auto mode = check_mode(false); !mode.ok()) return mode;
  switch (value.kind()) {
    case CborValue::Kind::Bytes:
      return write(*value.as_bytes());
    case CborValue::Kind::Text: {
      if (auto flushed = flush(); !flushed.ok()) return flushed;
      return emit_text(*value.as_text());
    }
    case CborValue::Kind::Array: {
      // Every element is encoded and measured before the first is sent, so a
      // value that cannot go out sends nothing.
      std::vector<Bytes> payloads;
      for (const CborValue& element : *value.as_array()) {
        auto payload = encode(element);
        if (!payload.ok()) return common::err(std::move(payload).error());
        if (auto fits = check_fits(*payload); !fits.ok()) return fits;
        payloads.push_back(std::move(payload).value());
      }
      return send_all(std::move(payloads));
    }
    case CborValue::Kind::Map: {
      if (auto flushed = flush(); !flushed.ok()) return flushed;
      std::vector<Bytes> payloads;
      for (const auto& [key, entry_value] : *value.as_map()) {
        auto payload = encode(CborValue::array({key, entry_value}));
        if (!payload.ok()) return common::err(std::move(payload).error());
        if (auto fits = check_fits(*payload); !fits.ok()) return fits;
        payloads.push_back(std::move(payload).value());
      }
      return send_all(std::move(payloads));
    }
    default: {
      if (auto flushed = flush(); !flushed.ok()) return flushed;
      auto payload = encode(value);
      if (!payload.ok()) return common::err(std::move(payload).error());
      if (auto fits = check_fits(*payload); !fits.ok()) return fits;
      std::vector<Bytes> one;
      one.push_back(std::move(payload).value());
      return send_all(std::move(one));
    }
  }
}

OutputStream::Status OutputStream::send_stream_end() const {
  (void)chunks_->drain();
  const uint64_t count = chunks_->sent();
  return sender_->send_owned(stamped(Frame::stream_end(request_id_, stream_id_, count)));
}

OutputStream::Status OutputStream::close() const {
  if (locked_->closed.exchange(true)) return {};
  if (!is_started()) return {};
  if (auto flushed = flush(); !flushed.ok()) return flushed;
  return send_stream_end();
}

uint64_t OutputStream::chunk_count() const { return chunks_->sent(); }

void OutputStream::mark_answer_reports_failure() const {
  locked_->answer_reports_failure.store(true, std::memory_order_relaxed);
}

bool OutputStream::answer_reports_failure() const {
  return locked_->answer_reports_failure.load(std::memory_order_relaxed);
}

void OutputStream::log(const std::string& level, AttributionClass cls,
                       const std::string& message) const {
  auto frame = Frame::log(request_id_, level, cls, message, std::nullopt);
  if (frame.ok()) (void)sender_->send_owned(stamped(std::move(frame).value()));
}

void OutputStream::log_for_argument(const std::string& level, AttributionClass cls,
                                    const std::string& message, const std::string& arg_urn) const {
  auto frame = Frame::log(request_id_, level, cls, message, arg_urn);
  if (frame.ok()) (void)sender_->send_owned(stamped(std::move(frame).value()));
}

void OutputStream::progress(float fraction, const std::string& message) const {
  (void)sender_->send_owned(stamped(Frame::progress(request_id_, message, fraction)));
}

}  // namespace trevik::cartridge_runtime
