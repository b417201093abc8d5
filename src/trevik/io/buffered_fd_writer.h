// BufferedFdWriter: collects bytes in a buffer and writes them to a file
// descriptor when the buffer is full or on flush().
//
// The descriptor is borrowed: it must stay open while the writer is used, and
// the caller closes it. Bytes not yet flushed are lost when the writer is
// destroyed (frame writers flush after every frame). After a failed write the
// number of bytes that reached the descriptor is undefined. Not thread-safe:
// one thread owns a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "trevik/io/frame_format.h"

namespace trevik {

class BufferedFdWriter {
 public:
  explicit BufferedFdWriter(int fd, size_t capacity = kFrameIoBufferBytes);

  BufferedFdWriter(const BufferedFdWriter&) = delete;
  BufferedFdWriter& operator=(const BufferedFdWriter&) = delete;

  // Takes `bytes` into the buffer, writing out what no longer fits.
  common::Result<void, std::error_code> write(std::span<const uint8_t> bytes);

  // Writes out everything buffered. Interrupted and partial writes are
  // continued.
  common::Result<void, std::error_code> flush();

  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;  // bytes held in buf_
};

}  // namespace trevik
