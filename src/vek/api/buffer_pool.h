// BufferPool: large byte buffers handed out to be filled, and taken back for the next fill once
// nothing reads them any more.
//
// A fresh buffer costs a page fault and a cleared page for every page it touches; on a busy
// download path that costs more than the bytes' own copy. A recycled buffer costs neither. The
// pool keeps at most `max_idle` idle buffers, the largest ones; buffers smaller than
// `min_pooled` are not kept. Buffers may outlive their pool: they are then freed like any other.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vek/api/byte_buffer.h"
#include "vek/api/shared_bytes.h"

namespace vek::api {

class BufferPool {
 public:
  static constexpr std::size_t kDefaultMaxIdle = 4;
  static constexpr std::size_t kDefaultMinPooled = std::size_t{256} << 10;

  explicit BufferPool(std::size_t max_idle = kDefaultMaxIdle,
                      std::size_t min_pooled = kDefaultMinPooled);

  // An empty buffer with room for at least `capacity` bytes: the smallest idle one large
  // enough unless that one is more than four times as large, else a fresh one (empty, without
  // room, when memory is refused).
  ByteBuffer take(std::size_t capacity);
  // Takes `bytes` back for a later fill.
  void give_back(ByteBuffer bytes);
  // Shares `bytes`; once the last view of them is gone, the storage comes back to this pool.
  SharedBytes share(ByteBuffer bytes);

  // The number of idle buffers held now.
  std::size_t idle_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vek::api
