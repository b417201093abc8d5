// WriteTarget: the open file a writer thread writes into, at its current position. A narrow
// seam so that tests can stand in a disk that fails or takes short writes.
//
// Used by one thread at a time. FdWriteTarget owns its descriptor and closes it when dropped.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "vek/core/io.h"

namespace vek::data {

class WriteTarget {
 public:
  virtual ~WriteTarget() = default;
  // One write: the bytes taken (possibly fewer than offered), or the failure. Interrupted
  // calls are retried inside.
  virtual common::Result<size_t, core::IoError> write(const uint8_t* data, size_t len) = 0;
  virtual common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                               int count) = 0;
};

class FdWriteTarget final : public WriteTarget {
 public:
  // With `truncate_first`, the file is cut to nothing right before the first write, so that
  // whatever it held survives a run that fails before any bytes are ready.
  explicit FdWriteTarget(int fd, bool truncate_first = false)
      : fd_(fd), truncate_pending_(truncate_first) {}
  ~FdWriteTarget() override;
  FdWriteTarget(const FdWriteTarget&) = delete;
  FdWriteTarget& operator=(const FdWriteTarget&) = delete;

  // Each call hands the kernel at most kMaxBytesPerCall bytes (and kMaxBuffersPerCall
  // buffers), the rest is left to the next call, as a short write.
  common::Result<size_t, core::IoError> write(const uint8_t* data, size_t len) override;
  common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                       int count) override;

  // The page cache sizes the pages it allocates for a buffered write by the write's length: a
  // call of several MiB asks for large contiguous blocks of memory, which a busy machine has to
  // compact (or a virtual machine's host to back again) first, and the file is written several
  // times slower than with the small buffers of `cat`. A quarter MiB per call costs a few
  // thousand calls per GiB, which is nothing.
  static constexpr size_t kMaxBytesPerCall = size_t{256} << 10;
  static constexpr int kMaxBuffersPerCall = 64;

 private:
  common::Result<void, core::IoError> truncate_if_pending();

  int fd_;
  bool truncate_pending_;
};

// Writes all of `data`, continuing after short writes; a write that takes nothing
// fails with "failed to write whole buffer".
common::Result<void, core::IoError> write_all(WriteTarget& target, const uint8_t* data, size_t len);

}  // namespace vek::data
