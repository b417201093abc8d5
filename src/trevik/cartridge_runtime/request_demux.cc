/*
 * Turns the input frames of one request into a channel of streams, each with its own channel of
 * items, on a pool thread. Ordinary streams are delivered at STREAM_START and filled while their
 * CHUNKs arrive; file-path and live-feed arguments are collected first and delivered once
 * STREAM_END lets them be resolved. demux_multi_stream() starts the task and returns the reading
 * side at once. The task reads until END, ERR, a failure or the loss of the input's senders, and
 * then closes what is still open.
 */
#include "trevik/cartridge_runtime/request_demux.h"

#include <future>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trevik/cartridge_runtime/chunk_item.h"
#include "trevik/cartridge_runtime/file_path_argument.h"
#include "trevik/cartridge_runtime/seq_reassembly.h"
#include "trevik/credit/credit_window.h"
#include "trevik/remote_error_fields.h"

namespace trevik::cartridge_runtime {
namespace {

// A file-path or live-feed argument while its CHUNKs arrive.
struct Collecting {
  std::string media_urn;
  // In arrival order, which is the order they are joined in at STREAM_END.
  std::vector<Bytes> payloads;
};

// After the hand-over to the pool only the task uses this object, so its tables have no lock. The
// windows are the exception: the reader's emitters hold them too.
class RequestDemux {
 public:
  RequestDemux(common::Receiver<Frame> input, common::Sender<StreamResult> package,
               std::optional<FilePathContext> file_paths,
               std::unique_ptr<LiveFeedResolver> live_feeds,
               std::optional<RequestGrantSource> grants)
      : input_(std::move(input)),
        package_(std::move(package)),
        file_paths_(std::move(file_paths)),
        live_feeds_(std::move(live_feeds)),
        grants_(std::move(grants)) {}

  RequestDemux(const RequestDemux&) = delete;
  RequestDemux& operator=(const RequestDemux&) = delete;

  // What the loop finds depends on how reading stopped. fail_everything() has emptied senders_, so
  // nothing is reported twice; after END or fail_input() the streams still open each get the
  // cut-off error.
  void run() {
    read_input();
    // Whatever stopped the input, a stream without its STREAM_END is cut off.
    for (auto& [id, tx] : senders_) put(tx, StreamError::protocol(cut_off_stream_text(id)));
  }

 private:
  enum class Next { kGoOn, kStop };

  void read_input() {
    for (;;) {
      std::optional<Frame> frame = input_.recv();
      if (!frame) return fail_everything(StreamError::abandoned());
      Next next = Next::kGoOn;
      switch (frame->frame_type) {
        case FrameType::StreamStart:
          next = on_stream_start(*frame);
          break;
        case FrameType::Chunk:
          on_chunk(*frame);
          break;
        case FrameType::StreamEnd:
          next = on_stream_end(*frame);
          break;
        case FrameType::End:
          // END needs no item: the package channel closes when the task destroys the demux.
          return;
        case FrameType::Err:
          return on_err(*frame);
        default:
          break;
      }
      if (next == Next::kStop) return;
    }
  }

  // Decides by media URN how the argument is handled. Faults in the frame itself stop the whole
  // input, not just this stream.
  Next on_stream_start(Frame& frame) {
    if (!frame.stream_id)
      return fail_input(StreamError::protocol("STREAM_START missing stream_id"));
    const std::string& id = *frame.stream_id;
    std::string media_urn = frame.media_urn.value_or("");
    if (frame.output) {
      return fail_input(StreamError::protocol("request stream '" + id + "' names an output ('" +
                                              *frame.output +
                                              "'): a request stream is an argument"));
    }
    // Must come before the id is entered anywhere, since the new stream may be of another kind. If
    // "a" was an ordinary stream and restarts as a file path, its sender gets the error and is
    // erased, and only then does "a" enter pending_files_.
    retire(id);
    // Without a file path context, or without a live-feed resolver below, such an argument passes
    // through as an ordinary stream.
    if (file_paths_ && file_paths_->is_file_path(media_urn)) {
      pending_files_[id] = Collecting{std::move(media_urn), {}};
      return Next::kGoOn;
    }
    if (live_feeds_ && live_feeds_->is_live_feed(media_urn)) {
      pending_feeds_[id] = Collecting{std::move(media_urn), {}};
      return Next::kGoOn;
    }

    auto [tx, rx] = common::make_channel<InputItem>();
    senders_.insert_or_assign(id, std::move(tx));
    std::optional<InputGrantEmitter> grant;
    if (grants_) {
      // One window with two holders: on_chunk() counts arrivals on it, and the reader's emitter
      // refers to the same object. A restarted ordinary stream replaces it and so begins with the
      // full initial credit.
      auto window = std::make_shared<CreditWindow>(grants_->initial_credit);
      windows_.insert_or_assign(id, window);
      grant = InputGrantEmitter{
          id, grants_->request_id, grants_->routing_id, grants_->sender, window, false};
    }
    if (frame.is_sequence.value_or(false)) {
      std::optional<InputGrantEmitter> sibling;
      // Taken before `grant` is moved into the stream that is delivered below.
      if (grant) sibling = grant->fragment_sibling();
      sequences_.insert_or_assign(id, SeqReassembly{std::nullopt, {}, std::move(sibling)});
    }
    // Delivered before its first CHUNK is read, so the op can start reading while the input still
    // arrives.
    return deliver(InputStream{std::move(media_urn), std::move(frame.meta),
                               InputRx::unbounded(std::move(rx)), std::move(grant),
                               frame.start_flag.value_or(false)});
  }

  // A second STREAM_START for `id` ends whatever the first one began: an open
  // stream is cut off with an error item, collected payloads are dropped.
  void retire(const std::string& id) {
    if (auto open = senders_.find(id); open != senders_.end()) {
      put(open->second, StreamError::protocol(restarted_stream_text(id)));
      senders_.erase(open);
    }
    sequences_.erase(id);
    pending_files_.erase(id);
    pending_feeds_.erase(id);
  }

  void on_chunk(Frame& frame) {
    const std::string id = frame.stream_id.value_or("");
    // Looked up before the window test: collected arguments are given no window, as no reader
    // takes their CHUNKs one by one.
    Collecting* collecting = find(pending_files_, id);
    if (collecting == nullptr) collecting = find(pending_feeds_, id);
    if (collecting != nullptr) {
      if (frame.payload) collecting->payloads.push_back(std::move(*frame.payload));
      return;
    }

    auto sender = senders_.find(id);
    // arrive() comes before the tests for a sender and a payload, so that an empty CHUNK, or one
    // after STREAM_END, is counted as well. When it returns true the CHUNK is dropped with an
    // error item, but the stream stays open.
    if (auto window = windows_.find(id); window != windows_.end() && window->second->arrive()) {
      if (sender != senders_.end()) {
        put(sender->second,
            StreamError::protocol("CREDIT_VIOLATION: chunk received beyond the granted window on "
                                  "stream " +
                                  id + " (L12)"));
      }
      return;
    }
    // A CHUNK for a stream that has ended or never started is dropped silently, whereas in a peer
    // response an unknown stream id ends the response.
    if (sender == senders_.end() || !frame.payload) return;
    // The error takes the place of this CHUNK's value; later CHUNKs are still passed on.
    if (std::optional<StreamError> fault = chunk_checksum_fault(frame)) {
      return put(sender->second, std::move(*fault));
    }
    if (auto sequence = sequences_.find(id); sequence != sequences_.end()) {
      // One CHUNK may complete several items or none; what is left unfinished is reported at
      // STREAM_END.
      for (InputItem& item : sequence->second.feed(std::move(frame.meta), *frame.payload)) {
        (void)sender->second.send(std::move(item));
      }
      return;
    }
    auto value = decode_chunk_value(*frame.payload);
    if (!value.ok()) return put(sender->second, std::move(value).error());
    (void)sender->second.send(InputValue{std::move(value).value(), std::move(frame.meta)});
  }

  Next on_stream_end(const Frame& frame) {
    const std::string id = frame.stream_id.value_or("");
    if (auto feed = pending_feeds_.find(id); feed != pending_feeds_.end()) {
      // Moved out first, because erasing the entry destroys it. The id is then free whether or not
      // resolving succeeds.
      Collecting entry = std::move(feed->second);
      pending_feeds_.erase(feed);
      // Where a live-feed argument becomes its capture stream.
      auto stream =
          live_feeds_->resolve(id, entry.media_urn, join_argument_payloads(entry.payloads));
      // An argument that cannot be resolved fails the request's whole input, and the frames after
      // it are not read.
      if (!stream.ok()) return fail_input(std::move(stream).error());
      return deliver(std::move(stream).value());
    }
    if (auto file = pending_files_.find(id); file != pending_files_.end()) {
      Collecting entry = std::move(file->second);
      pending_files_.erase(file);
      // The context is present here, since pending_files_ is filled only when file_paths_ is set;
      // the same holds for live_feeds_ above.
      auto stream = resolve_file_path_argument(*file_paths_, entry.media_urn,
                                               join_argument_payloads(entry.payloads));
      if (!stream.ok()) return fail_input(std::move(stream).error());
      return deliver(std::move(stream).value());
    }

    auto sender = senders_.find(id);
    if (auto sequence = sequences_.find(id); sequence != sequences_.end()) {
      std::optional<StreamError> leftover = sequence->second.leftover_error();
      sequences_.erase(sequence);
      // Has to be sent before the sender is erased below, or the reader would see the unfinished
      // sequence as a normal end.
      if (leftover && sender != senders_.end()) put(sender->second, std::move(*leftover));
    }
    // Dropping the sender ends the stream for its reader, and keeps run() from reporting it as cut
    // off.
    if (sender != senders_.end()) senders_.erase(sender);
    return Next::kGoOn;
  }

  // The peer's error reaches both the open streams and the package, so an op sees it wherever it
  // is reading. Unreadable error fields become a protocol error instead.
  void on_err(const Frame& frame) {
    auto fields = remote_error_fields(frame);
    if (fields.ok()) return fail_everything(StreamError(std::move(fields).value()));
    fail_everything(StreamError::protocol(std::move(fields).error()));
  }

  // Ends every open stream and the package with `error`.
  void fail_everything(const StreamError& error) {
    // With streams "a" and "b" open, this sends three errors: one to each stream and one to the
    // package. Clearing the table then keeps run() from adding cut-off errors.
    for (auto& [id, tx] : senders_) put(tx, error);
    senders_.clear();
    (void)package_.send(common::err(error));
  }

  // Reports on the package only. senders_ is left as it is, so run() still gives each open stream
  // its cut-off error.
  Next fail_input(StreamError error) {
    (void)package_.send(common::err(std::move(error)));
    return Next::kStop;
  }

  // A true result from send() stops the reading loop, and run() then cuts off the streams still
  // open.
  Next deliver(InputStream stream) {
    return package_.send(std::move(stream)) ? Next::kStop : Next::kGoOn;
  }

  // Items for a stream whose reader has gone are dropped.
  static void put(common::Sender<InputItem>& tx, StreamError error) {
    (void)tx.send(common::err(std::move(error)));
  }

  template <typename Table>
  static typename Table::mapped_type* find(Table& table, const std::string& id) {
    auto it = table.find(id);
    return it == table.end() ? nullptr : &it->second;
  }

  common::Receiver<Frame> input_;
  common::Sender<StreamResult> package_;
  std::optional<FilePathContext> file_paths_;
  std::unique_ptr<LiveFeedResolver> live_feeds_;
  std::optional<RequestGrantSource> grants_;

  // All keyed by stream id; an id is in at most one of senders_, pending_files_
  // and pending_feeds_.
  std::unordered_map<std::string, common::Sender<InputItem>> senders_;
  std::unordered_map<std::string, Collecting> pending_files_;
  std::unordered_map<std::string, Collecting> pending_feeds_;
  // Kept after STREAM_END: late CHUNKs still count against the window.
  std::unordered_map<std::string, std::shared_ptr<CreditWindow>> windows_;
  std::unordered_map<std::string, SeqReassembly> sequences_;
};

}  // namespace

InputPackage demux_multi_stream(common::CachedThreadPool& pool, common::Receiver<Frame> input,
                                std::optional<FilePathContext> file_paths,
                                std::unique_ptr<LiveFeedResolver> live_feeds,
                                std::optional<RequestGrantSource> grants) {
  auto [tx, rx] = common::make_channel<StreamResult>();
  // Shared because either the task or, when the pool refuses it, this function fulfils the
  // promise. Exactly one of them may: a second set_value() would throw std::future_error.
  auto stopped = std::make_shared<std::promise<void>>();
  std::shared_future<void> task = stopped->get_future().share();
  // Copied before `tx` is moved away, to have a way to report a refusal. It is dropped on return,
  // so it does not keep the package open.
  common::Sender<StreamResult> refused = tx;

  auto demux =
      std::make_unique<RequestDemux>(std::move(input), std::move(tx), std::move(file_paths),
                                     std::move(live_feeds), std::move(grants));
  bool started = pool.submit([demux = std::move(demux), stopped]() mutable {
    demux->run();
    demux.reset();  // closes every channel before the task reports that it stopped
    stopped->set_value();
  });
  if (!started) {
    (void)refused.send(common::err(StreamError::abandoned()));
    // The task will never run, so the future is completed here; otherwise whoever waits on it
    // would wait forever.
    stopped->set_value();
  }
  return InputPackage(std::move(rx), std::move(task));
}

}  // namespace trevik::cartridge_runtime
