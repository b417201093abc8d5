// The forwarder: moves frames from the output channel (every frame sender and
// the routing loop) to the writer queue (writer_thread.h), keeping their order.
// Heartbeat replies enter the writer queue directly and so may overtake frames
// still in the output channel.
//
// It ends when the output channel is disconnected and empty (every sender is
// gone), or when the writer queue is closed (the writer thread has ended; the
// frame in hand is dropped). Ending drops both channel ends, so senders on the
// output channel fail from then on.
#pragma once

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "trevik/frame.h"

namespace trevik::cartridge_runtime {

// Runs the forwarder on the calling thread until it ends.
void run_forwarder(common::Receiver<Frame> output, common::Sender<Frame> writer_queue);

// Runs the forwarder as a task of `pool`; nobody waits for it. False when the
// pool refused the task, in which case both channel ends are dropped at once.
bool spawn_forwarder(common::CachedThreadPool& pool, common::Receiver<Frame> output,
                     common::Sender<Frame> writer_queue);

}  // namespace trevik::cartridge_runtime
