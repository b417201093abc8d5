// InputPackage: every argument stream of one request, in the order the request
// demultiplexer delivers them (an ordinary argument at its STREAM_START, a
// file-path or live-feed argument once it is complete). The demultiplexer fills
// the package's channel and closes it when it stops; an error on the channel is
// its last entry.
//
// Owned by whoever took it from the Request; not shared. Dropping the package
// does not stop the demultiplexer: it runs on and finds nobody to deliver to.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/input_stream.h"
#include "trevik/cbor_value.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

using StreamResult = common::Result<InputStream, StreamError>;

// One stream read to its end: its media URN, its content and a copy of its meta.
struct CollectedStream {
  std::string media_urn;
  Bytes data;
  std::optional<Meta> meta;
};

class InputPackage {
 public:
  // `demux_task`, when valid, becomes ready once the demultiplexer has stopped.
  explicit InputPackage(common::Receiver<StreamResult> streams,
                        std::shared_future<void> demux_task = {})
      : streams_(std::move(streams)), demux_task_(std::move(demux_task)) {}

  InputPackage(InputPackage&&) noexcept = default;
  InputPackage& operator=(InputPackage&&) noexcept = default;

  // The next stream, or the error that ended the input; nothing once the
  // demultiplexer has stopped and everything was read. Blocks.
  std::optional<StreamResult> recv();

  // Reads every stream to its end, in order. The first error met (on the
  // package or inside a stream) is returned instead and what was collected is
  // dropped; so is an unbounded stream, refused as "collect_bytes" before it is
  // read.
  common::Result<std::vector<CollectedStream>, StreamError> collect_streams() &&;

  // Not valid when the package was made without one.
  const std::shared_future<void>& demux_task() const { return demux_task_; }

 private:
  common::Receiver<StreamResult> streams_;
  std::shared_future<void> demux_task_;
};

// The content of the first collected stream whose media URN is equivalent to
// `media_urn`; null when none is, or when `media_urn` is not a media URN.
// Collected streams whose URN does not parse are passed over. The pointer lives
// as long as `streams`.
const Bytes* find_stream(const std::vector<CollectedStream>& streams, std::string_view media_urn);

// As find_stream(), but no match is StreamError::Protocol "Missing required arg: <media_urn>".
common::Result<const Bytes*, StreamError> require_stream(
    const std::vector<CollectedStream>& streams, std::string_view media_urn);

}  // namespace trevik::cartridge_runtime
