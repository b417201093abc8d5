/*
 * Pumps frames one by one from a receiver into a sender, on the calling thread or in a pool task
 * whose closure owns both channel ends.
 */
#include "trevik/cartridge_runtime/forwarder.h"

#include <utility>

namespace trevik::cartridge_runtime {

void run_forwarder(common::Receiver<Frame> output, common::Sender<Frame> writer_queue) {
  while (std::optional<Frame> frame = output.recv()) {
    // A truthy result from send() means failure.
    if (writer_queue.send(std::move(*frame))) return;  // the writer has ended
  }
}

bool spawn_forwarder(common::CachedThreadPool& pool, common::Receiver<Frame> output,
                     common::Sender<Frame> writer_queue) {
  return pool.submit([output = std::move(output), queue = std::move(writer_queue)]() mutable {
    run_forwarder(std::move(output), std::move(queue));
  });
}

}  // namespace trevik::cartridge_runtime
