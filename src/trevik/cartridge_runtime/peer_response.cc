/*
 * Turns the frames of one peer call into entries on a second channel, on a pool thread, and reads
 * that channel for the caller. demux_peer_response() makes the channel and gives its sending end
 * to a PeerResponseDemux, whose run() loop alone touches the stream table, so the table needs no
 * lock. The two threads share the entry channel and the credit emitters: the task attaches a
 * stream's emitter to what it pushes for that stream, and next_item() uses it to return credit as
 * values are taken. Destroying the demux closes the channel, which is how the reader learns of the
 * end.
 */
#include "trevik/cartridge_runtime/peer_response.h"

#include <algorithm>
#include <map>
#include <utility>

#include "trevik/cartridge_runtime/chunk_item.h"
#include "trevik/cartridge_runtime/seq_reassembly.h"
#include "trevik/credit/credit_window.h"
#include "trevik/remote_error_fields.h"

namespace trevik::cartridge_runtime {

// The pointer leads into this item, so it must not be used after the item is destroyed or its
// `kind` is assigned anew.
const common::Result<CborValue, StreamError>* PeerResponseItem::data() const {
  if (const Data* d = std::get_if<Data>(&kind)) return &d->item;
  if (const OutputData* d = std::get_if<OutputData>(&kind)) return &d->item;
  return nullptr;
}

std::optional<PeerResponseEntry> PeerResponse::recv() { return entries_.recv(); }

std::optional<PeerResponseItem> PeerResponse::next_item() {
  // Tries without blocking first, so that credit is flushed only when the reader is about to wait.
  // If two values of a stream are queued, two calls take them with one consumed() each, and the
  // third finds the channel empty, flushes and then blocks.
  common::RecvResult<PeerResponseEntry> got = entries_.try_recv();
  std::optional<PeerResponseEntry> entry = std::move(got.item);
  if (got.status == common::RecvStatus::kEmpty) {
    for (const PeerGrant& grant : grants_seen_) grant->flush();
    entry = entries_.recv();
  }
  if (!entry) return std::nullopt;
  if (entry->grant) {
    // Emitters are compared by pointer, since the items of a stream share one. They are kept even
    // for error items, so the flush above covers their streams too.
    if (std::find(grants_seen_.begin(), grants_seen_.end(), entry->grant) == grants_seen_.end()) {
      grants_seen_.push_back(entry->grant);
    }
    const auto* data = entry->item.data();
    // Only values count as consumed; an error item returns no credit here.
    if (data != nullptr && data->ok()) entry->grant->consumed();
  }
  return std::move(entry->item);
}

// Each call opens a new window, so it must be called once per stream; the demux does so at
// STREAM_START and ends the response if an id starts twice.
InputGrantEmitter PeerGrantSource::for_stream(const std::string& stream_id) const {
  return InputGrantEmitter{
      stream_id, request_id, std::nullopt, sender, std::make_shared<CreditWindow>(initial_credit),
      true};
}

namespace {

struct PeerStream {
  // Needed because the stream map is sorted by id: if "b" starts first (0) and "a" second (1), the
  // map yields a, b, while the reports at END must come as b, a.
  uint64_t order = 0;  // creation order, for reports at END
  // Set only while a sequence stream is open; on_stream_end() clears it.
  std::optional<SeqReassembly> sequence;
  std::optional<std::string> output;
  PeerGrant grant;
  bool ended = false;  // its STREAM_END came
};

class PeerResponseDemux {
 public:
  PeerResponseDemux(common::Receiver<Frame> frames, common::Sender<PeerResponseEntry> items,
                    std::optional<PeerGrantSource> grants)
      : frames_(std::move(frames)), items_(std::move(items)), grants_(std::move(grants)) {}

  PeerResponseDemux(const PeerResponseDemux&) = delete;
  PeerResponseDemux& operator=(const PeerResponseDemux&) = delete;

  void run() {
    for (;;) {
      std::optional<Frame> frame = frames_.recv();
      // The senders are gone before an END or ERR came, so the reader gets an error instead of a
      // channel that just closes as if complete.
      if (!frame) return push_loose(StreamError::abandoned());
      switch (frame->frame_type) {
        case FrameType::Log:
          push(PeerResponseItem{PeerResponseItem::Log{std::move(*frame)}}, nullptr);
          break;
        case FrameType::StreamStart:
          if (!on_stream_start(*frame)) return;
          break;
        case FrameType::Chunk:
          if (!on_chunk(*frame)) return;
          break;
        case FrameType::StreamEnd:
          on_stream_end(*frame);
          break;
        case FrameType::Err:
          // ERR ends the response with one error of no stream; streams still open get no item of
          // their own, unlike at END.
          return on_err(*frame);
        case FrameType::End:
          return on_end();
        default:
          break;
      }
    }
  }

 private:
  // False when the response ends here.
  bool on_stream_start(Frame& frame) {
    if (!frame.stream_id) {
      push_loose(StreamError::protocol("STREAM_START missing stream_id"));
      return false;
    }
    const std::string& id = *frame.stream_id;
    // Streams stay in the map after their STREAM_END, so an id used again after a proper end is
    // refused here as well.
    if (auto old = streams_.find(id); old != streams_.end()) {
      // The first stream cannot be told apart from the second any more: it is
      // cut off, with its own error item, and the response ends.
      push_stream(old->second, std::nullopt,
                  common::err(StreamError::protocol(restarted_stream_text(id))));
      return false;
    }
    PeerStream stream;
    stream.order = next_order_++;
    std::optional<InputGrantEmitter> grant;
    if (grants_) grant = grants_->for_stream(id);
    if (frame.is_sequence.value_or(false)) {
      std::optional<InputGrantEmitter> sibling;
      // The sibling has to be taken now, because the emitter itself is moved into the shared
      // pointer below.
      if (grant) sibling = grant->fragment_sibling();
      stream.sequence = SeqReassembly{std::nullopt, {}, std::move(sibling)};
    }
    stream.output = std::move(frame.output);
    if (grant) stream.grant = std::make_shared<const InputGrantEmitter>(std::move(*grant));
    streams_.emplace(id, std::move(stream));
    return true;
  }

  bool on_chunk(Frame& frame) {
    // A CHUNK without stream_id is handled like one with an unknown id: the error names '' and the
    // response ends.
    auto it = frame.stream_id ? streams_.find(*frame.stream_id) : streams_.end();
    if (it == streams_.end()) {
      push_loose(StreamError::protocol("CHUNK for a stream that was not started ('" +
                                       frame.stream_id.value_or("") + "')"));
      return false;
    }
    PeerStream& stream = it->second;
    if (!frame.payload) return true;
    // Checked before anything is moved out of the frame. A bad checksum costs only this CHUNK: the
    // reader gets an error item and the stream goes on.
    if (std::optional<StreamError> fault = chunk_checksum_fault(frame)) {
      push_stream(stream, std::nullopt, common::err(std::move(*fault)));
      return true;
    }
    if (!stream.sequence) {
      auto value = decode_chunk_value(*frame.payload);
      if (!value.ok()) {
        // A value that cannot be decoded keeps the meta of its CHUNK, and the stream stays open.
        push_stream(stream, std::move(frame.meta), common::err(std::move(value).error()));
      } else {
        push_stream(stream, std::move(frame.meta), std::move(value).value());
      }
      return true;
    }
    // CHUNKs of a sequence need not line up with its items, so one CHUNK may yield none, one or
    // several. Meta therefore comes from the item that feed() returns, not from the frame.
    for (InputItem& item : stream.sequence->feed(std::move(frame.meta), *frame.payload)) {
      if (!item.ok()) {
        push_stream(stream, std::nullopt, common::err(std::move(item).error()));
      } else {
        InputValue value = std::move(item).value();
        push_stream(stream, std::move(value.meta), std::move(value.value));
      }
    }
    return true;
  }

  void on_stream_end(const Frame& frame) {
    auto it = frame.stream_id ? streams_.find(*frame.stream_id) : streams_.end();
    if (it == streams_.end()) return;
    PeerStream& stream = it->second;
    // The entry is marked, not erased, so that on_end() passes over it and a reuse of the id is
    // noticed.
    stream.ended = true;
    if (!stream.sequence) return;
    std::optional<StreamError> leftover = stream.sequence->leftover_error();
    // Cleared only after the leftover has been read from it. A repeated STREAM_END then returns
    // above without a second error.
    stream.sequence.reset();
    if (leftover) push_stream(stream, std::nullopt, common::err(std::move(*leftover)));
  }

  void on_err(const Frame& frame) {
    auto fields = remote_error_fields(frame);
    // When the frame's error fields can be read they become the error as they are; otherwise the
    // reason they could not be read is reported as a protocol error.
    if (fields.ok()) return push_loose(StreamError(std::move(fields).value()));
    push_loose(StreamError::protocol(std::move(fields).error()));
  }

  void on_end() {
    std::vector<std::pair<const std::string*, PeerStream*>> open;
    for (auto& [id, stream] : streams_) {
      if (!stream.ended) open.emplace_back(&id, &stream);
    }
    std::sort(open.begin(), open.end(),
              [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    // A sequence stream cut off in the middle of an item gets two errors: first the unfinished
    // item, then the missing STREAM_END.
    for (auto& [id, stream] : open) {
      if (stream->sequence) {
        if (std::optional<StreamError> leftover = stream->sequence->leftover_error()) {
          push_stream(*stream, std::nullopt, common::err(std::move(*leftover)));
        }
      }
      push_stream(*stream, std::nullopt,
                  common::err(StreamError::protocol(cut_off_stream_text(*id))));
    }
  }

  // The result of send() is ignored on purpose: the task keeps reading frames after the reader has
  // gone.
  void push(PeerResponseItem item, PeerGrant grant) {
    (void)items_.send(PeerResponseEntry{std::move(item), std::move(grant)});
  }

  void push_loose(StreamError error) {
    push(PeerResponseItem{PeerResponseItem::Data{std::nullopt, common::err(std::move(error))}},
         nullptr);
  }

  // Error entries carry the stream's emitter too; next_item() decides whether credit is due. The
  // output name is copied because later items of the stream need it again.
  void push_stream(const PeerStream& stream, std::optional<Meta> meta,
                   common::Result<CborValue, StreamError> item) {
    if (stream.output) {
      push(PeerResponseItem{PeerResponseItem::OutputData{*stream.output, std::move(meta),
                                                         std::move(item)}},
           stream.grant);
    } else {
      push(PeerResponseItem{PeerResponseItem::Data{std::move(meta), std::move(item)}},
           stream.grant);
    }
  }

  common::Receiver<Frame> frames_;
  common::Sender<PeerResponseEntry> items_;
  std::optional<PeerGrantSource> grants_;
  std::map<std::string, PeerStream> streams_;
  uint64_t next_order_ = 0;
};

}  // namespace

PeerResponse demux_peer_response(common::CachedThreadPool& pool, common::Receiver<Frame> frames,
                                 std::optional<PeerGrantSource> grants) {
  auto [tx, rx] = common::make_channel<PeerResponseEntry>();
  // Copied before `tx` is moved into the demux, so the refusal below can still be reported. The
  // copy goes away on return, leaving the task with the sending end.
  common::Sender<PeerResponseEntry> refused = tx;
  auto demux =
      std::make_unique<PeerResponseDemux>(std::move(frames), std::move(tx), std::move(grants));
  if (!pool.submit([demux = std::move(demux)]() mutable {
        demux->run();
        // Closes the entry channel as soon as run() returns, without depending on when the pool
        // destroys the finished task.
        demux.reset();
      })) {
    (void)refused.send(PeerResponseEntry{PeerResponseItem{PeerResponseItem::Data{
                                             std::nullopt, common::err(StreamError::abandoned())}},
                                         nullptr});
  }
  return PeerResponse(std::move(rx));
}

}  // namespace trevik::cartridge_runtime
