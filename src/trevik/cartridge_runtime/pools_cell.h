// PoolsCell: the runtime's shared slot for its request pools.
//
// Empty until host frame mode creates the pools at start-up, before the
// handshake; filled for the rest of the process. Shared (std::shared_ptr) by the
// routing loop and the heartbeat responder on the reader thread; the mutex is
// the only lock either takes around pool calls, and it is never held while
// waiting for anything else.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "common/fatal.h"
#include "common/thread_annotations.h"
#include "trevik/cartridge_runtime/runtime_pools.h"

namespace trevik::cartridge_runtime {

struct PoolsCell {
  std::mutex mutex;
  std::optional<RuntimePools> pools GUARDED_BY(mutex);
};

// Runs fn(RuntimePools&) with the cell's mutex held and returns its value (a copy:
// nothing read under the lock may outlive it).
// An empty cell is a start-up defect and stops the process.
template <typename F>
auto with_pools(PoolsCell& cell, F&& fn) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  if (!cell.pools) common::fatal("pools materialized at startup");
  return std::forward<F>(fn)(*cell.pools);
}

}  // namespace trevik::cartridge_runtime
