// BufferedFdReader: reads exact byte counts from a file descriptor through a
// buffer, so that small reads (length prefixes) cost no system call each.
//
// The descriptor is borrowed: it must stay open while the reader is used, and
// the caller closes it. Bytes taken into the buffer belong to the reader; a
// failed read leaves the stream's position undefined. Not thread-safe: one
// thread owns a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "trevik/io/frame_format.h"

namespace trevik {

class BufferedFdReader {
 public:
  explicit BufferedFdReader(int fd, size_t capacity = kFrameIoBufferBytes);

  BufferedFdReader(const BufferedFdReader&) = delete;
  BufferedFdReader& operator=(const BufferedFdReader&) = delete;

  // Fills `dst`, stopping early only at the end of input: the count of bytes
  // placed (dst.size() unless the input ended), or the error of a failed read.
  // Interrupted reads are retried.
  common::Result<size_t, std::error_code> read_full(std::span<uint8_t> dst);

  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;  // next unread byte in buf_
  size_t end_ = 0;  // end of the bytes held in buf_
};

}  // namespace trevik
