#include "trevik/cartridge_runtime/forwarder.h"

#include <utility>
#include <vector>

namespace trevik::cartridge_runtime {

void run_forwarder(common::Receiver<Frame> output, common::Sender<Frame> writer_queue) {
  // Whatever has queued up moves on together: one lock on each side and one
  // wake-up of the writer for the lot, instead of one each per frame.
  constexpr size_t kMostAtOnce = 256;
  for (;;) {
    std::vector<Frame> frames = output.recv_batch(kMostAtOnce);
    if (frames.empty()) return;
    if (!writer_queue.send_batch(frames)) return;  // the writer has ended
  }
}

bool spawn_forwarder(common::CachedThreadPool& pool, common::Receiver<Frame> output,
                     common::Sender<Frame> writer_queue) {
  return pool.submit([output = std::move(output), queue = std::move(writer_queue)]() mutable {
    run_forwarder(std::move(output), std::move(queue));
  });
}

}  // namespace trevik::cartridge_runtime
