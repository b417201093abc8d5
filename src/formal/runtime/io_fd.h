// File-descriptor primitives of the IO layer: open, read, write, seek back, terminal
// test, close. Reads and writes repeat a call that a signal interrupted
// (EINTR), so callers never see EINTR from them. Thread-safe as the underlying
// calls are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace formal::runtime {

// Opens path for reading (close-on-exec): the descriptor, or minus the errno.
int fd_open_read(const char* path);

// One read of at most n bytes: the count (0 at end of input), or minus the errno.
std::int64_t fd_read(int fd, void* dest, std::size_t n);

enum class WriteStatus : std::uint8_t { kOk, kErrno, kAcceptedNothing };

struct WriteOutcome {
  WriteStatus status;
  int os_errno;  // kErrno only
};

// Writes all n bytes, continuing after partial writes. A call that accepts no
// bytes of a non-empty rest stops with kAcceptedNothing; n = 0 is kOk at once.
WriteOutcome fd_write_all(int fd, const void* bytes, std::size_t n);

// Moves the descriptor's offset back by count bytes: 0, or the errno.
int fd_seek_back(int fd, std::uint64_t count);

bool fd_is_tty(int fd);

// Closes fd, ignoring failures (the descriptor is gone either way).
void fd_close(int fd);

}  // namespace formal::runtime
