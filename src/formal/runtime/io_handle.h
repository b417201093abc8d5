// IO handles: buffered access to an operating-system file descriptor, the
// three standard handles, and the Tarn object (IO.FS.Handle) that wraps one.
//
// A Handle is shared (std::shared_ptr) and holds a mutex and a HandleState.
// Every operation on the state runs with the handle's mutex held, through
// Handle::lock(). Lock order: a handle of stream kind kStdin (which covers every
// handle that is neither output stream) refilling its read buffer locks the
// standard-output handle while holding its own; nothing locks them the other
// way round, so the order is "reading handle, then standard output".
//
// Buffering: reads are refilled kIoBufferSize bytes at a time; writes are
// gathered up to kIoBufferSize bytes (kFull), up to a newline (kLine) or not at
// all (kNone). A write first gives back the unread read-ahead by moving the
// descriptor's offset back over it. Failures carry the errno and, except for
// a failed seek, are also recorded as the handle's last error; a failed
// write-out discards the pending bytes, a failed refill leaves the read buffer
// empty. Signals (EINTR) never surface: interrupted calls are repeated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "formal/runtime/io_error.h"
#include "formal/runtime/object.h"

namespace formal::runtime {

// The refill size and the flush threshold.
constexpr std::size_t kIoBufferSize = 8192;

enum class BufferMode : std::uint8_t { kFull = 0, kLine = 1, kNone = 2 };

// kStdin is also the kind of any handle that is neither output stream.
enum class StreamKind : std::uint8_t { kStdin = 0, kStdout = 1, kStderr = 2 };

struct ReadOutcome {
  std::size_t count;             // bytes copied
  std::optional<IoError> error;  // the failure that ended the read early
};

class HandleState {
 public:
  HandleState(bool keep_open, int fd, bool readable, bool writable, BufferMode mode,
              StreamKind kind);

  // Refills the read buffer (called when it has no unread bytes): true when
  // bytes arrived, false at end of input. Writes out this handle's pending
  // writes first, and, for kind kStdin once the standard handles exist, those
  // of a line-buffered standard output (its failure ignored).
  common::Result<bool, IoError> fill();
  // Copies up to n bytes, refilling as needed, until n bytes, end of input or
  // a failure; n = 0 returns at once without touching the descriptor.
  ReadOutcome read(std::uint8_t* dest, std::size_t n);
  common::Result<void, IoError> write(std::string_view bytes);
  // The bytes up to and including the next newline; at end of input what was
  // collected (possibly nothing). On failure the collected bytes are dropped.
  common::Result<std::string, IoError> get_line();
  common::Result<void, IoError> flush_writes();

  int fd() const { return fd_; }
  bool keep_open() const { return keep_open_ != 0; }
  bool readable() const { return readable_ != 0; }
  bool writable() const { return writable_ != 0; }
  BufferMode buffering_mode() const { return mode_; }
  StreamKind stream_kind() const { return kind_; }
  // The errno of the last recorded failure, if any.
  std::optional<int> last_error() const;
  void clear_last_error() { last_error_present_ = 0; }

 private:
  // Records a failure as the last error; one without errno is the internal
  // panic "I/O error without an OS error code: <description>".
  void record_last_error(const IoError& error);
  common::Result<void, IoError> write_direct(std::string_view bytes);

  std::vector<std::uint8_t> read_buffer_;
  std::vector<std::uint8_t> write_buffer_;
  std::uint32_t keep_open_;
  std::int32_t fd_;
  std::uint32_t last_error_present_ = 0;
  std::int32_t last_error_errno_ = 0;
  std::uint64_t read_position_ = 0;
  std::uint8_t readable_;
  std::uint8_t writable_;
  BufferMode mode_;
  StreamKind kind_;
};

class Handle;

// The locked state of a handle; unlocks when destroyed.
class HandleLock {
 public:
  explicit HandleLock(Handle& handle);
  HandleState* operator->() { return state_; }
  HandleState& operator*() { return *state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  HandleState* state_;
};

class Handle {
 public:
  // A new handle with empty buffers, read position 0 and no last error. With
  // keep_open false the descriptor is closed when the last reference goes.
  static std::shared_ptr<Handle> create(bool keep_open, int fd, bool readable, bool writable,
                                        BufferMode mode, StreamKind kind);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Closes the descriptor unless it is kept open. Pending writes are not
  // written out here (the handle object's finalizer does that).
  ~Handle();

  HandleLock lock() { return HandleLock(*this); }

 private:
  friend class HandleLock;
  Handle(bool keep_open, int fd, bool readable, bool writable, BufferMode mode, StreamKind kind);

  std::mutex mu_;
  HandleState state_ GUARDED_BY(mu_);
};

bool is_tty_file(int fd);

// The standard input (fd 0: readable, full buffering), output (fd 1:
// writable, line buffering when fd 1 is a terminal at first use, else full)
// and error (fd 2: writable, unbuffered) handles, all keeping their
// descriptors open. Built once on first use (concurrent first users wait),
// never destroyed.
using StdHandles = std::array<std::shared_ptr<Handle>, 3>;
const StdHandles& std_handles();

// The class of IO.FS.Handle objects: the data is a heap cell holding one
// shared reference to the Handle.
extern const ExternalClass kHandleClass;

// A new IO.FS.Handle object (count 1) that takes over the reference.
Obj wrap_handle(std::shared_ptr<Handle> handle);
// The handle inside an IO.FS.Handle object (borrowed, valid while the object
// lives); anything else is the internal panic "expected an IO.FS.Handle object".
const std::shared_ptr<Handle>& handle_of(Obj o);
// The class operations: finalize writes out the pending writes (a failure is
// ignored) and drops the cell's reference; the visit reports nothing.
void finalize_handle(void* cell);
void for_each_handle(void* cell, ObjVisitor visitor, void* ctx);

}  // namespace formal::runtime
