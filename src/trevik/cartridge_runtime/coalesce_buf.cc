/*
 * Collects small writes under a mutex and hands them back in arrival order as one batch, which the
 * caller has to send.
 */
#include "trevik/cartridge_runtime/coalesce_buf.h"

namespace trevik::cartridge_runtime {

size_t CoalesceBuf::size() const {
  std::lock_guard lock(mu_);
  return bytes_.size();
}

Bytes CoalesceBuf::take() {
  Bytes batch;
  batch.swap(bytes_);
  first_at_.reset();
  return batch;
}

std::optional<Bytes> coalesce_append(CoalesceBuf& buf, std::span<const uint8_t> bytes) {
  std::lock_guard lock(buf.mu_);
  // An empty write still reaches the age test while bytes are waiting, so it can release an old
  // batch.
  if (bytes.empty() && buf.bytes_.empty()) return std::nullopt;
  if (buf.bytes_.empty()) buf.first_at_ = buf.clock_();
  buf.bytes_.insert(buf.bytes_.end(), bytes.begin(), bytes.end());
  if (buf.bytes_.size() >= kCoalesceBytes) return buf.take();
  // Bytes stored at 0 ms and a write at 25 ms leave together, the new bytes included.
  if (buf.first_at_ && buf.clock_() - *buf.first_at_ >= kCoalesceAge) return buf.take();
  return std::nullopt;
}

bool coalesce_passes_through(CoalesceBuf& buf, size_t n) {
  std::lock_guard lock(buf.mu_);
  return buf.bytes_.empty() && n >= kCoalesceBytes;
}

std::optional<Bytes> coalesce_take(CoalesceBuf& buf) {
  std::lock_guard lock(buf.mu_);
  if (buf.bytes_.empty()) return std::nullopt;
  return buf.take();
}

}  // namespace trevik::cartridge_runtime
