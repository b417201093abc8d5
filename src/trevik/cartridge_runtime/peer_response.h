// The response of a peer call: the frames that the host sends back for the
// call are turned, in arrival order, into a channel of items by a background
// task (demux_peer_response), which the caller reads through PeerResponse.
//
// What the reader gets, item by item:
//  - Log: a LOG frame of the peer, whole;
//  - Data: a value (or the error) of a response stream without output name,
//    with the meta of the CHUNK it came in; an error that belongs to no stream
//    (the peer's ERR, a protocol fault that ends the response, frames that
//    stopped before END) is a Data item too, without meta or grant;
//  - OutputData: the same for a stream that names the output it carries.
// A response stream has no end item: STREAM_END only checks for an unfinished
// sequence item. But a stream that is still open when the response's END
// arrives, or that a second STREAM_START replaces, gets a protocol error item,
// so a cut-off stream never looks complete. The channel ends after the last
// item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/cartridge_runtime/input_grant_emitter.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

struct PeerResponseItem {
  struct Log {
    Frame frame;
  };
  struct Data {
    std::optional<Meta> meta;
    common::Result<CborValue, StreamError> item;
  };
  struct OutputData {
    std::string output;
    std::optional<Meta> meta;
    common::Result<CborValue, StreamError> item;
  };
  std::variant<Log, Data, OutputData> kind;

  // The value or error of a Data or OutputData item; null for Log.
  const common::Result<CborValue, StreamError>* data() const;
};

// The credit emitter of one response stream, shared by every item of the
// stream and by the response task. Its operations are thread-safe (the window
// locks itself), so it is shared read-only.
using PeerGrant = std::shared_ptr<const InputGrantEmitter>;

struct PeerResponseEntry {
  PeerResponseItem item;
  // The emitter of the stream the item came from; null for Log items, for
  // errors of no stream, and for calls without credit.
  PeerGrant grant;
};

// Read by one consumer; move-only. Reading blocks the calling thread.
class PeerResponse {
 public:
  explicit PeerResponse(common::Receiver<PeerResponseEntry> entries)
      : entries_(std::move(entries)) {}
  PeerResponse(PeerResponse&&) noexcept = default;
  PeerResponse& operator=(PeerResponse&&) noexcept = default;

  // The next entry as the task pushed it; nothing once the response has ended.
  // Returning credit is then the caller's business (see next_item()).
  std::optional<PeerResponseEntry> recv();

  // The next item, returning credit the way input streams do: one consumed()
  // per value taken, and, before waiting on an empty channel, a flush() of
  // every stream emitter met so far, so the peer is never left without credit
  // while this side waits. Nothing once the response has ended.
  std::optional<PeerResponseItem> next_item();

  // Items the reader sets aside for later; never touched here.
  std::vector<PeerResponseItem> items;

 private:
  common::Receiver<PeerResponseEntry> entries_;
  std::vector<PeerGrant> grants_seen_;
};

// Where the receive credit of a call's response streams goes: each stream gets
// its own window opened with `initial_credit`, and its CREDIT frames ("credit_dir"
// "response", no routing id) go through `sender` under the call's request id.
struct PeerGrantSource {
  MessageId request_id;
  std::shared_ptr<FrameSender> sender;
  uint64_t initial_credit = 0;

  InputGrantEmitter for_stream(const std::string& stream_id) const;
};

// Starts the task that reads `frames` (the call's response channel) on a thread
// of `pool`, without waiting for it, and returns the response it fills. The
// task ends at END, ERR, a protocol fault that leaves the response unreadable,
// or when `frames` loses its last sender (an abandoned-error item then ends the
// response); it runs on when the reader drops the response, pushing nowhere.
// When the pool refuses the task the response holds the abandoned error alone.
// `pool` must outlive the task.
PeerResponse demux_peer_response(common::CachedThreadPool& pool, common::Receiver<Frame> frames,
                                 std::optional<PeerGrantSource> grants);

}  // namespace trevik::cartridge_runtime
