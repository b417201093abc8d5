// ByteBuffer: a growable byte buffer on pages of its own (platform/page_memory.h), for the
// large buffers that downloads fill and hand on. Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace vek::api {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

  // Room for at least `capacity` bytes; false (and nothing changed) when memory is refused.
  bool reserve(std::size_t capacity);
  // Room for at least `n` bytes past the size, growing as append() does; false (and nothing
  // changed) when memory is refused.
  bool reserve_more(std::size_t n);
  // Appends `bytes`, growing by at least half as much again when full; false (and nothing
  // appended) when memory is refused.
  bool append(std::span<const std::uint8_t> bytes);
  // Sets the size to `size` (at most the capacity) without touching the bytes: those past the
  // old size hold whatever the buffer held there last, zeros on fresh pages.
  void set_size(std::size_t size) { size_ = size < capacity_ ? size : capacity_; }
  void clear() { size_ = 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vek::api
