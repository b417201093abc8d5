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
  explicit FdWriteTarget(int fd) : fd_(fd) {}
  ~FdWriteTarget() override;
  FdWriteTarget(const FdWriteTarget&) = delete;
  FdWriteTarget& operator=(const FdWriteTarget&) = delete;

  common::Result<size_t, core::IoError> write(const uint8_t* data, size_t len) override;
  common::Result<size_t, core::IoError> write_vectored(const struct iovec* buffers,
                                                       int count) override;

 private:
  int fd_;
};

// Writes all of `data`, continuing after short writes; a write that takes nothing
// fails with "failed to write whole buffer".
common::Result<void, core::IoError> write_all(WriteTarget& target, const uint8_t* data, size_t len);

}  // namespace vek::data
