// CoalesceBuf: the small byte writes of one output stream waiting to go out
// together. A batch leaves the buffer once it holds 4,096 bytes or more, or when
// a write finds its first byte 20 ms old or older. The age is looked at only on
// a write: a young batch stays put, however long the stream then idles, until a
// later write, a flush or a close takes it.
//
// Thread-safe: each function below holds the buffer's lock for its whole run.
// Shared (std::shared_ptr) by its output stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include "common/thread_annotations.h"
#include "trevik/cbor_value.h"

namespace trevik::cartridge_runtime {

// A batch leaves at this many buffered bytes...
inline constexpr size_t kCoalesceBytes = 4096;
// ...or when a write finds its oldest byte at least this old.
inline constexpr std::chrono::nanoseconds kCoalesceAge = std::chrono::milliseconds(20);

// The monotonic clock of the age rule; tests pass their own.
using CoalesceClock = std::function<std::chrono::steady_clock::time_point()>;

class CoalesceBuf {
 public:
  explicit CoalesceBuf(CoalesceClock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}
  CoalesceBuf(const CoalesceBuf&) = delete;
  CoalesceBuf& operator=(const CoalesceBuf&) = delete;

  // Bytes waiting now (for diagnostics and tests).
  size_t size() const;

 private:
  friend std::optional<Bytes> coalesce_append(CoalesceBuf& buf, std::span<const uint8_t> bytes);
  friend std::optional<Bytes> coalesce_take(CoalesceBuf& buf);
  friend bool coalesce_passes_through(CoalesceBuf& buf, size_t n);

  // Empties the buffer and returns what it held.
  Bytes take() REQUIRES(mu_);

  const CoalesceClock clock_;
  mutable std::mutex mu_;
  Bytes bytes_ GUARDED_BY(mu_);
  // When the oldest waiting byte arrived; absent while the buffer is empty.
  std::optional<std::chrono::steady_clock::time_point> first_at_ GUARDED_BY(mu_);
};

// Appends `bytes`; returns the whole buffer as a batch to send now when the size
// or the age rule says so, else nothing.
std::optional<Bytes> coalesce_append(CoalesceBuf& buf, std::span<const uint8_t> bytes);

// True when a write of `n` bytes would leave at once as a batch of exactly
// those bytes: the buffer is empty and `n` reaches the size rule. The caller
// then sends the bytes from its own memory and the buffer stays empty, as
// coalesce_append would have left it, without the bytes being copied in and
// out.
bool coalesce_passes_through(CoalesceBuf& buf, size_t n);

// The whole buffer as a batch, leaving it empty; nothing when it is empty.
std::optional<Bytes> coalesce_take(CoalesceBuf& buf);

}  // namespace trevik::cartridge_runtime
