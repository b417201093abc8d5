/*
 * Loops over getrandom, moving past each partial read until the buffer is full; a length of 0
 * makes no call.
 */
#include "common/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

#include "common/fatal.h"

namespace common {

void fill_random(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("the system random source failed");
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace common
