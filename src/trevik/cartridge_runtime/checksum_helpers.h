// ChecksumHelpers: a few threads that compute CHUNK checksums for output
// streams, so that the checksums of one stream's next chunks are computed on
// several cores at once (see ChunkPipeline).
//
// The helpers never queue work: try_run() hands a task to a helper only while
// fewer than `count` tasks are running, and otherwise answers false so that the
// caller does the work itself. A burst of output therefore never waits behind
// other streams' checksums, and the number of busy helpers stays bounded.
//
// Thread-safe. The destructor waits for the tasks that are running.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/cached_thread_pool.h"
#include "common/task.h"

namespace trevik::cartridge_runtime {

class ChecksumHelpers {
 public:
  // At most `count` tasks at once; 0 runs nothing (every try_run answers false).
  explicit ChecksumHelpers(size_t count);
  ChecksumHelpers(const ChecksumHelpers&) = delete;
  ChecksumHelpers& operator=(const ChecksumHelpers&) = delete;
  ~ChecksumHelpers();

  // The helpers every output stream shares, sized by the machine: none on one
  // core, one on two or three, then one for every two cores up to three. They
  // live as long as the process.
  static ChecksumHelpers& shared();

  // Runs `task` on a helper and answers true, or answers false at once, without
  // running the task, when `count` tasks are running already (or no thread can
  // be started). The task is consumed either way: keep what the caller needs to
  // do the work itself outside it.
  bool try_run(common::Task task);

  size_t count() const { return count_; }

 private:
  const size_t count_;
  std::atomic<size_t> busy_{0};
  common::CachedThreadPool pool_;
};

}  // namespace trevik::cartridge_runtime
