/*
 * Ends the process after putting one diagnostic line on descriptor 2. The fixed-text functions all
 * go through tarn_internal_panic, which writes first and terminates second, so a failed write
 * still leads to termination.
 */
#include "formal/runtime/internal_panic.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

namespace formal::runtime {
namespace {

// One writev of prefix, message and newline, continued after short writes and
// signals; no allocation, since this runs on out-of-memory paths.
void write_panic_line(std::string_view message) {
  static constexpr std::string_view kPrefix = "INTERNAL PANIC: ";
  std::string_view parts[3] = {kPrefix, message, "\n"};
  int first = 0;
  while (first < 3) {
    iovec iov[3];
    int n = 0;
    for (int i = first; i < 3; ++i) {
      iov[n++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    ssize_t w = ::writev(2, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t left = static_cast<size_t>(w);
    // Drops the parts already written in full; an empty message counts as written and cannot stall
    // the loop. With message "abc" and w = 18, the 16-byte prefix goes and 2 bytes are cut,
    // leaving "c" and the newline.
    while (first < 3 && left >= parts[first].size()) {
      left -= parts[first].size();
      ++first;
    }
    if (first < 3) parts[first].remove_prefix(left);
  }
}

}  // namespace

void tarn_internal_panic(std::string_view message) {
  write_panic_line(message);
  if (::getenv("TARN_ABORT_ON_PANIC") != nullptr) ::abort();
  ::_Exit(1);
}

void tarn_internal_panic_out_of_memory() { tarn_internal_panic("out of memory"); }

void tarn_internal_panic_overflow() {
  tarn_internal_panic("integer overflow in runtime computation");
}

void tarn_internal_panic_unreachable() { tarn_internal_panic("unreachable code has been reached"); }

}  // namespace formal::runtime
