// The request input demultiplexer: turns the frames of one request's input
// (STREAM_START, CHUNK and STREAM_END per argument, then END, or an ERR from the
// host) into the argument streams of its InputPackage.
//
// It runs on a thread of its own, taken from the blocking pool, from
// demux_multi_stream() until the input ends: END; ERR; the input channel losing
// its last sender (the request was cancelled or the connection closed); a
// failure of the whole input (a STREAM_START without stream id or naming an
// output, a file-path or live-feed argument that cannot be resolved); or a
// stream it cannot deliver because nobody holds the package any more.
//
// What each stream receives:
//  - an ordinary argument is delivered at its STREAM_START and gets one item
//    per CHUNK (or per sequence item, for a sequence stream), in order; a CHUNK
//    that is beyond the receive window, lacks its checksum, fails it or does not
//    decode becomes an error item of that stream and the stream goes on;
//  - a file-path or live-feed argument is collected whole and delivered at its
//    STREAM_END (file_path_argument.h, live_feed_resolver.h);
//  - a stream ends at its STREAM_END. A stream that a second STREAM_START
//    replaces, and every stream still open when the input stops for another
//    reason (the request's END among them), first gets a protocol error item,
//    so that no reader takes a cut-off stream for whole;
//  - at ERR every open stream and then the package get the remote error (or the
//    protocol error saying what the ERR lacks), and when the input channel closes
//    first, StreamError::Abandoned.
// The package ends after the streams already delivered once the demultiplexer
// has stopped; an error on it is its last entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "trevik/cartridge_runtime/file_path_context.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/cartridge_runtime/input_package.h"
#include "trevik/cartridge_runtime/live_feed_resolver.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

// Where the receive credit of a request's input streams goes (host frame mode
// only): every ordinary argument stream gets a window opened with
// `initial_credit` and an emitter that sends its CREDIT frames ("credit_dir"
// "request") through `sender` under the request's ids.
struct RequestGrantSource {
  MessageId request_id;
  std::optional<MessageId> routing_id;
  std::shared_ptr<FrameSender> sender;
  uint64_t initial_credit = 0;
};

// Starts the demultiplexer of one request on a thread of `pool` and returns
// the package it fills; its demux_task() becomes ready once it has stopped.
// `input` is the request's input channel (its sending end stays with the
// routing loop or the command-line dispatcher). Without `file_paths` or
// `live_feeds` no argument is treated as such; without `grants` no stream is
// under credit. Never fails: when the pool refuses the work, the package holds
// StreamError::Abandoned alone.
//
// `pool` must outlive the demultiplexer (CachedThreadPool::shutdown waits for it).
InputPackage demux_multi_stream(common::CachedThreadPool& pool, common::Receiver<Frame> input,
                                std::optional<FilePathContext> file_paths,
                                std::unique_ptr<LiveFeedResolver> live_feeds,
                                std::optional<RequestGrantSource> grants);

}  // namespace trevik::cartridge_runtime
