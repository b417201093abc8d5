#include "common/fatal.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

namespace common {

void write_stderr_line(std::string_view text) {
  // One writev for text and newline, without allocating: this runs on
  // out-of-memory paths too. Retries after signals and short writes.
  const char* data = text.data();
  size_t left = text.size();
  bool newline_pending = true;
  while (left > 0 || newline_pending) {
    iovec parts[2];
    int n = 0;
    if (left > 0) parts[n++] = iovec{const_cast<char*>(data), left};
    parts[n++] = iovec{const_cast<char*>("\n"), 1};
    ssize_t w = ::writev(2, parts, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t wrote = static_cast<size_t>(w);
    size_t from_text = wrote < left ? wrote : left;
    data += from_text;
    left -= from_text;
    if (wrote > from_text) newline_pending = false;
  }
}

void fatal(std::string_view text) {
  write_stderr_line(text);
  ::_Exit(1);
}

void fatal_abort(std::string_view text) {
  write_stderr_line(text);
  ::abort();
}

}  // namespace common
