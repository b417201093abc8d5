#include "platform/backtrace.h"

#include <execinfo.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kMaxFrames = 256;

// Renders through a memory file, so that the symbol texts are written without
// the allocations of the string-array variant; falls back to it when no
// memory file can be made.
std::string render(void* const* frames, int n) {
  std::string text;
  int fd = ::memfd_create("backtrace", MFD_CLOEXEC);
  if (fd >= 0) {
    ::backtrace_symbols_fd(frames, n, fd);
    if (::lseek(fd, 0, SEEK_SET) == 0) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
      }
    }
    ::close(fd);
    return text;
  }
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return text;
  for (int i = 0; i < n; ++i) {
    text += symbols[i];
    text += '\n';
  }
  ::free(symbols);
  return text;
}

}  // namespace

std::string current_backtrace() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  if (n <= 0) return {};
  return render(frames, n);
}

}  // namespace platform
