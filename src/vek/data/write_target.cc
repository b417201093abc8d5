#include "vek/data/write_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vek::data {

FdWriteTarget::~FdWriteTarget() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<void, core::IoError> FdWriteTarget::truncate_if_pending() {
  if (!truncate_pending_) return {};
  // An empty file is left alone: cutting a file makes the file system write all that follows
  // out to disk when the file is closed (a guard for files rewritten in place), which a new
  // file does not need and which would hold up the end of every download for a while.
  struct stat st;
  if (::fstat(fd_, &st) < 0) return common::err(core::IoError::from_errno(errno));
  if (st.st_size != 0) {
    int rc;
    do {
      rc = ::ftruncate(fd_, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return common::err(core::IoError::from_errno(errno));
  }
  truncate_pending_ = false;
  return {};
}

common::Result<size_t, core::IoError> FdWriteTarget::write(const uint8_t* data, size_t len) {
  if (auto cut = truncate_if_pending(); !cut.ok()) return common::err(std::move(cut).error());
  ssize_t n;
  do {
    n = ::write(fd_, data, std::min(len, kMaxBytesPerCall));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::err(core::IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

common::Result<size_t, core::IoError> FdWriteTarget::write_vectored(const struct iovec* buffers,
                                                                    int count) {
  if (auto cut = truncate_if_pending(); !cut.ok()) return common::err(std::move(cut).error());
  // The leading buffers that fit in one call, the last of them cut short where needed.
  struct iovec batch[kMaxBuffersPerCall];
  int used = 0;
  size_t total = 0;
  for (int i = 0; i < count && used < kMaxBuffersPerCall && total < kMaxBytesPerCall; ++i) {
    batch[used] = buffers[i];
    batch[used].iov_len = std::min(buffers[i].iov_len, kMaxBytesPerCall - total);
    total += batch[used].iov_len;
    ++used;
  }
  ssize_t n;
  do {
    n = ::writev(fd_, batch, used);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return common::err(core::IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

common::Result<void, core::IoError> write_all(WriteTarget& target, const uint8_t* data,
                                              size_t len) {
  while (len > 0) {
    auto written = target.write(data, len);
    if (!written.ok()) return common::err(std::move(written).error());
    if (*written == 0) {
      return common::err(core::IoError{core::IoErrorKind::kOther, "failed to write whole buffer"});
    }
    data += *written;
    len -= *written;
  }
  return {};
}

}  // namespace vek::data
