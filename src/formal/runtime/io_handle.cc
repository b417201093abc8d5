/*
 * Buffers input and output over one descriptor per handle and builds the standard handles on
 * demand. Input passes through fill() into read_buffer_, from which read() and get_line() copy
 * while advancing read_position_. Output gathers in write_buffer_ until flush_writes() sends it,
 * or goes straight out when the handle is unbuffered. Both directions share one file offset, so
 * fill() first writes out pending output and write() first gives back unread input.
 */
#include "formal/runtime/io_handle.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "formal/runtime/internal_panic.h"
#include "formal/runtime/io_fd.h"

namespace formal::runtime {
namespace {

// The description of the one failure that carries no errno.
constexpr std::string_view kAcceptedNothing = "write accepted no bytes";

IoError error_of(const WriteOutcome& w) {
  if (w.status == WriteStatus::kErrno) return IoError::from_errno(w.os_errno);
  return IoError{0, kAcceptedNothing};
}

std::once_flag g_std_once;
std::atomic<const StdHandles*> g_std{nullptr};

// Standard output, once the standard handles exist; null before (a refill
// must not create them).
Handle* std_output_if_created() {
  // The acquire load pairs with the release store in std_handles(), so a non-null pointer comes
  // with a fully built array behind it.
  const StdHandles* std = g_std.load(std::memory_order_acquire);
  return std == nullptr ? nullptr : (*std)[1].get();
}

}  // namespace

// ---- HandleState ----

HandleState::HandleState(bool keep_open, int fd, bool readable, bool writable, BufferMode mode,
                         StreamKind kind)
    : keep_open_(keep_open ? 1 : 0),
      fd_(fd),
      readable_(readable ? 1 : 0),
      writable_(writable ? 1 : 0),
      mode_(mode),
      kind_(kind) {}

std::optional<int> HandleState::last_error() const {
  if (last_error_present_ == 0) return std::nullopt;
  return last_error_errno_;
}

void HandleState::record_last_error(const IoError& error) {
  if (!error.has_errno()) {
    std::string message = "I/O error without an OS error code: ";
    message += error.description;
    tarn_internal_panic(message);
  }
  last_error_present_ = 1;
  last_error_errno_ = error.os_errno;
}

common::Result<bool, IoError> HandleState::fill() {
  if (!readable()) {
    record_last_error(IoError::from_errno(EBADF));
    return common::err(IoError::from_errno(EBADF));
  }
  // Pending output goes first, so that on a descriptor open both ways the read starts after those
  // bytes.
  if (auto flushed = flush_writes(); !flushed) return common::err(flushed.error());
  // A prompt without a newline would still sit in a line-buffered standard output; writing it out
  // here shows it before the read below can block.
  if (kind_ == StreamKind::kStdin) {
    if (Handle* out = std_output_if_created(); out != nullptr) {
      HandleLock lock = out->lock();
      if (lock->buffering_mode() == BufferMode::kLine) (void)lock->flush_writes();
    }
  }
  read_buffer_.resize(kIoBufferSize);
  read_position_ = 0;
  std::int64_t n = fd_read(fd_, read_buffer_.data(), kIoBufferSize);
  if (n < 0) {
    // The resize above filled the buffer with zero bytes. Emptying it keeps them from being handed
    // out as input and makes the next read refill.
    read_buffer_.clear();
    IoError error = IoError::from_errno(static_cast<int>(-n));
    record_last_error(error);
    return common::err(error);
  }
  // From here size() marks the end of the valid bytes: when 100 arrive, the buffer shrinks from
  // 8192 to 100. At end of input it becomes empty and the result is false.
  read_buffer_.resize(static_cast<std::size_t>(n));
  return n > 0;
}

ReadOutcome HandleState::read(std::uint8_t* dest, std::size_t n) {
  std::size_t copied = 0;
  while (copied < n) {
    if (read_position_ >= read_buffer_.size()) {
      auto filled = fill();
      if (!filled) return {copied, filled.error()};
      if (!*filled) break;
    }
    // Takes the smaller of what is wanted and what is buffered. For n = 10000, a full first refill
    // gives 8192 bytes and the next round asks for the remaining 1808.
    std::size_t k = std::min(n - copied, read_buffer_.size() - read_position_);
    std::memcpy(dest + copied, read_buffer_.data() + read_position_, k);
    read_position_ += k;
    copied += k;
  }
  return {copied, std::nullopt};
}

common::Result<void, IoError> HandleState::write(std::string_view bytes) {
  if (!writable()) {
    record_last_error(IoError::from_errno(EBADF));
    return common::err(IoError::from_errno(EBADF));
  }
  // Give back the read-ahead so the bytes land where the reader stopped.
  std::uint64_t unread = read_buffer_.size() - read_position_;
  // The unread count has to be taken before this clear. After 10 bytes of a 100-byte refill were
  // consumed it is 90, and the offset moves back from 100 to 10.
  read_buffer_.clear();
  read_position_ = 0;
  if (unread > 0) {
    if (int e = fd_seek_back(fd_, unread); e != 0) return common::err(IoError::from_errno(e));
  }
  switch (mode_) {
    case BufferMode::kNone: {
      if (auto flushed = flush_writes(); !flushed) return flushed;
      return write_direct(bytes);
    }
    case BufferMode::kLine: {
      write_buffer_.insert(write_buffer_.end(), bytes.begin(), bytes.end());
      // A newline anywhere sends everything gathered, so "a\nb" also writes the b. The size test
      // keeps output without newlines from piling up without limit.
      if (bytes.find('\n') != std::string_view::npos || write_buffer_.size() >= kIoBufferSize) {
        return flush_writes();
      }
      return {};
    }
    case BufferMode::kFull: {
      write_buffer_.insert(write_buffer_.end(), bytes.begin(), bytes.end());
      if (write_buffer_.size() >= kIoBufferSize) return flush_writes();
      return {};
    }
  }
  tarn_internal_panic_unreachable();
}

common::Result<void, IoError> HandleState::write_direct(std::string_view bytes) {
  WriteOutcome w = fd_write_all(fd_, bytes.data(), bytes.size());
  if (w.status == WriteStatus::kOk) return {};
  IoError error = error_of(w);
  record_last_error(error);
  return common::err(error);
}

common::Result<void, IoError> HandleState::flush_writes() {
  if (write_buffer_.empty()) return {};
  WriteOutcome w = fd_write_all(fd_, write_buffer_.data(), write_buffer_.size());
  // The bytes are gone whether or not they reached the descriptor.
  write_buffer_.clear();
  if (w.status == WriteStatus::kOk) return {};
  IoError error = error_of(w);
  record_last_error(error);
  return common::err(error);
}

common::Result<std::string, IoError> HandleState::get_line() {
  std::string line;
  for (;;) {
    if (read_position_ >= read_buffer_.size()) {
      auto filled = fill();
      if (!filled) return common::err(filled.error());
      if (!*filled) return line;
    }
    auto begin = read_buffer_.begin() + static_cast<std::ptrdiff_t>(read_position_);
    auto newline = std::find(begin, read_buffer_.end(), std::uint8_t{'\n'});
    // Steps past the newline so that it is part of the line. With "ab\ncd" buffered, three bytes
    // are taken and read_position_ becomes 3, leaving "cd" for the next call; without a newline
    // the whole rest is taken and the loop refills.
    auto end = newline == read_buffer_.end() ? newline : newline + 1;
    line.append(begin, end);
    read_position_ = static_cast<std::uint64_t>(end - read_buffer_.begin());
    if (newline != read_buffer_.end()) return line;
  }
}

// ---- Handle ----

HandleLock::HandleLock(Handle& handle) : lock_(handle.mu_), state_(&handle.state_) {}

Handle::Handle(bool keep_open, int fd, bool readable, bool writable, BufferMode mode,
               StreamKind kind)
    : state_(keep_open, fd, readable, writable, mode, kind) {}

std::shared_ptr<Handle> Handle::create(bool keep_open, int fd, bool readable, bool writable,
                                       BufferMode mode, StreamKind kind) {
  return std::shared_ptr<Handle>(new Handle(keep_open, fd, readable, writable, mode, kind));
}

Handle::~Handle() {
  if (!state_.keep_open()) fd_close(state_.fd());
}

bool is_tty_file(int fd) { return fd_is_tty(fd); }

const StdHandles& std_handles() {
  if (const StdHandles* std = g_std.load(std::memory_order_acquire); std != nullptr) return *std;
  std::call_once(g_std_once, [] {
    BufferMode out_mode = is_tty_file(1) ? BufferMode::kLine : BufferMode::kFull;
    // Lives until the process ends: threads may use the handles during exit.
    auto* std = new StdHandles{
        Handle::create(true, 0, true, false, BufferMode::kFull, StreamKind::kStdin),
        Handle::create(true, 1, false, true, out_mode, StreamKind::kStdout),
        Handle::create(true, 2, false, true, BufferMode::kNone, StreamKind::kStderr),
    };
    g_std.store(std, std::memory_order_release);
  });
  return *g_std.load(std::memory_order_acquire);
}

// ---- IO.FS.Handle objects ----

const ExternalClass kHandleClass = {finalize_handle, for_each_handle};

Obj wrap_handle(std::shared_ptr<Handle> handle) {
  return alloc_external(&kHandleClass, new std::shared_ptr<Handle>(std::move(handle)));
}

const std::shared_ptr<Handle>& handle_of(Obj o) {
  // The order matters: the tag can be read only once o is known to be an object, and cls only once
  // the tag says it is external.
  if (!is_object(o) || tag_of(o) != kTagExternal || as<ExternalObject>(o)->cls != &kHandleClass) {
    tarn_internal_panic("expected an IO.FS.Handle object");
  }
  return *static_cast<std::shared_ptr<Handle>*>(as<ExternalObject>(o)->data);
}

void finalize_handle(void* cell) {
  auto* handle = static_cast<std::shared_ptr<Handle>*>(cell);
  {
    HandleLock lock = (*handle)->lock();
    (void)lock->flush_writes();
  }
  // The lock's scope has to end before this line: dropping the last reference destroys the Handle
  // together with its mutex, which must not be held then.
  delete handle;
}

void for_each_handle(void* /*cell*/, ObjVisitor /*visitor*/, void* /*ctx*/) {}

}  // namespace formal::runtime
