/*
 * Growth maps a new region, copies the bytes in use and unmaps the old one, so pointers taken from
 * data() do not survive it.
 */
#include "vek/api/byte_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/page_memory.h"

namespace vek::api {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  // Without this check a self-move would unmap the pages it then keeps.
  if (this != &other) {
    platform::unmap_pages(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { platform::unmap_pages(data_, capacity_); }

bool ByteBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  const std::size_t rounded = platform::page_rounded(capacity);
  auto* fresh = static_cast<std::uint8_t*>(platform::map_pages(rounded));
  if (fresh == nullptr) return false;
  // An empty buffer may have a null data_, which memcpy must not be given.
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  platform::unmap_pages(data_, capacity_);
  data_ = fresh;
  capacity_ = rounded;
  return true;
}

bool ByteBuffer::reserve_more(std::size_t n) {
  // size_ never exceeds capacity_, so this cannot wrap.
  if (n <= capacity_ - size_) return true;
  if (n > SIZE_MAX - size_) return false;
  const std::size_t needed = size_ + n;
  // Full at 4096 bytes with n = 1, needed is 4097 and grown 6144, so 6144 are reserved.
  const std::size_t grown = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ + capacity_ / 2;
  return reserve(std::max(needed, grown));
}

bool ByteBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (!reserve_more(bytes.size())) return false;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace vek::api
