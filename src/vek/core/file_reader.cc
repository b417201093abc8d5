/*
 * Reads a file descriptor directly or through a buffer whose unread bytes lie from buf_pos_ up to
 * buf_len_. Reads drain the buffer before touching the file again, and a successful seek empties
 * it. The object owns the descriptor and closes it on destruction.
 */
#include "vek/core/file_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vek::core {

FileReader::FileReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(buffer_size) {}

FileReader::~FileReader() { ::close(fd_); }

IoResult<std::unique_ptr<FileReader>> FileReader::open(const std::filesystem::path& path,
                                                       std::size_t buffer_size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::err(IoError::from_errno(errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, buffer_size));
}

IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  // A request at least as large as the buffer goes straight to the file and saves a copy, but only
  // when nothing is buffered; otherwise the pending bytes would be skipped.
  if (buf_pos_ == buf_len_ && (buf_.empty() || out.size() >= buf_.size())) {
    while (true) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return common::err(IoError::from_errno(errno));
    }
  }
  if (buf_pos_ == buf_len_) {
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return common::err(IoError::from_errno(errno));
    buf_pos_ = 0;
    buf_len_ = static_cast<std::size_t>(n);
    if (n == 0) return std::size_t{0};
  }
  // The count may fall short of the request: with 10 bytes buffered and 50 wanted, 10 are returned
  // and the next call goes back to the file.
  std::size_t n = std::min(out.size(), buf_len_ - buf_pos_);
  std::memcpy(out.data(), buf_.data() + buf_pos_, n);
  buf_pos_ += n;
  return n;
}

IoResult<std::uint64_t> FileReader::seek(SeekFrom pos) {
  int whence = SEEK_SET;
  off_t offset = pos.offset;
  switch (pos.whence) {
    case SeekFrom::Whence::kStart:
      whence = SEEK_SET;
      break;
    case SeekFrom::Whence::kEnd:
      whence = SEEK_END;
      break;
    case SeekFrom::Whence::kCurrent:
      whence = SEEK_CUR;
      // The file position is ahead of the reader by what is still buffered.
      offset -= static_cast<off_t>(buf_len_ - buf_pos_);
      break;
  }
  off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) return common::err(IoError::from_errno(errno));
  // Dropped only once lseek has succeeded, so a failed seek keeps the buffered bytes and the
  // position.
  buf_pos_ = buf_len_ = 0;
  return static_cast<std::uint64_t>(at);
}

}  // namespace vek::core
