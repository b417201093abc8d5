#include "trevik/cartridge_runtime/writer_thread.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "common/fatal.h"
#include "platform/pipe_capacity.h"
#include "platform/thread_name.h"
#include "trevik/cartridge_runtime/write_gate.h"
#include "trevik/flow/outgoing_flows.h"
#include "trevik/flow/terminated_flows.h"

namespace trevik::cartridge_runtime {

namespace {

// The first frame carrying a payload of this size or more widens the output
// pipe to kWidePipeBytes, so that large data passes in 1 MiB steps instead of
// the default 64 KiB. Pipe memory counts against a per-user budget, so a
// cartridge that never sends large payloads keeps the pipe it was given; where
// the pipe cannot grow (no pipe, budget spent) it stays as it is.
constexpr size_t kWidenAtPayloadBytes = 64 * 1024;
constexpr size_t kWidePipeBytes = size_t{1} << 20;

void writer_loop(int fd, Limits limits, common::Receiver<Frame> queue,
                 std::shared_ptr<StragglerCounters> stragglers,
                 std::shared_ptr<DropCounters> drops) {
  platform::set_current_thread_name("kestrane-frame-writer");
  OutgoingFlows flows(std::move(stragglers), TerminatedFlows::kWriterCap);
  bool widened = false;
  while (std::optional<Frame> frame = queue.recv()) {
    if (!widened && frame->payload && frame->payload->size() >= kWidenAtPayloadBytes) {
      platform::widen_pipe(fd, kWidePipeBytes);
      widened = true;
    }
    if (write_gated(std::move(*frame), fd, limits, flows, *drops) == WriteOutcome::kFailed) break;
  }
  // Close the queue before the descriptor: from here on senders see the writer
  // gone and frames still queued are dropped.
  queue.close();
  ::close(fd);
}

}  // namespace

common::Result<WriterThread, RuntimeError> WriterThread::start(
    int fd, const Limits& limits, std::shared_ptr<StragglerCounters> stragglers,
    std::shared_ptr<DropCounters> drops) {
  auto [tx, rx] = common::make_channel<Frame>();
  try {
    std::thread thread(writer_loop, fd, limits, std::move(rx), std::move(stragglers),
                       std::move(drops));
    return WriterThread(std::move(thread), std::move(tx));
  } catch (const std::system_error& e) {
    ::close(fd);
    return common::err(
        RuntimeError::io(e.code(), "cannot start the frame writer thread: " + e.code().message()));
  }
}

WriterThread::WriterThread(std::thread thread, common::Sender<Frame> queue)
    : thread_(std::move(thread)), queue_(std::move(queue)) {}

WriterThread::~WriterThread() { close(); }

common::Sender<Frame> WriterThread::queue() const {
  if (!queue_) common::fatal("WriterThread::queue called after close");
  return *queue_;
}

void WriterThread::close() {
  queue_.reset();
  if (thread_.joinable()) thread_.join();
}

void WriterThread::detach() {
  queue_.reset();
  if (thread_.joinable()) thread_.detach();
}

}  // namespace trevik::cartridge_runtime
