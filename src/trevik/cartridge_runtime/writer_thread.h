// WriterThread: the one thread that writes frames to the host's descriptor.
// Frames arrive on the writer queue (from the forwarder and, for heartbeat
// replies, from the reader thread) and each goes through write_gated: its
// flow's end is checked, it gets its sequence number, and it is written whole
// and at once. The thread remembers the last 1,024 ended flows.
//
// The thread ends when the writer queue is disconnected and empty (every
// sending end is gone, so everything queued has been written first), or when
// a write on the descriptor fails; a frame that cannot be sent fails only its
// own request (write_gate.h). When it ends it closes the queue, so later
// sends on the queue fail, and closes the descriptor.
//
// Usage by host mode:
//   auto writer = WriterThread::start(fd, limits, stragglers, drops);
//   spawn_forwarder(pool, std::move(output_rx), writer->queue());
//   reader thread gets writer->queue() for heartbeat replies
//   ...
//   writer->close();  // at shutdown, once the other queue ends are dropping
//
// A WriterThread is owned by one thread (start, queue, close); the queue
// handles it gives out may be used anywhere.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "common/channel.h"
#include "common/result.h"
#include "trevik/flow/drop_counters.h"
#include "trevik/flow/straggler_counters.h"
#include "trevik/frame.h"
#include "trevik/limits.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class WriterThread {
 public:
  // Starts the thread over `fd`, which it takes over (a blocking descriptor,
  // closed when the thread ends, or at once when the thread cannot be started:
  // RuntimeError::Io). `limits` are the negotiated ones. Stragglers and frames
  // refused as unsendable are counted in the shared counters.
  static common::Result<WriterThread, RuntimeError> start(
      int fd, const Limits& limits, std::shared_ptr<StragglerCounters> stragglers,
      std::shared_ptr<DropCounters> drops);

  WriterThread(WriterThread&&) noexcept = default;
  WriterThread& operator=(WriterThread&&) = delete;
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;
  // close(): blocks while other ends of the queue are still held.
  ~WriterThread();

  // A new sending end of the writer queue. Before close() only.
  common::Sender<Frame> queue() const;

  // Drops this object's own end of the queue, then waits until the thread has
  // written every frame still queued and ended: it returns once every other
  // sending end is gone too (or the descriptor has failed). Idempotent.
  void close();

  // Drops this object's own end of the queue and lets the thread run on
  // unwatched (host frame mode leaving on an error). Idempotent.
  void detach();

 private:
  WriterThread(std::thread thread, common::Sender<Frame> queue);

  std::thread thread_;
  std::optional<common::Sender<Frame>> queue_;
};

}  // namespace trevik::cartridge_runtime
