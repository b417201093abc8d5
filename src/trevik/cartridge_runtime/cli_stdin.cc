/*
 * Binds CliStdin to the process's descriptor 0 and drains such a source into one buffer, reading
 * until a read returns zero bytes.
 */
#include "trevik/cartridge_runtime/cli_stdin.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trevik::cartridge_runtime {

CliStdin CliStdin::process() {
  CliStdin in;
  in.is_terminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  in.read = [](std::span<std::uint8_t> buf) -> common::Result<std::size_t, std::error_code> {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0) return common::err(std::error_code(errno, std::system_category()));
    return static_cast<std::size_t>(n);
  };
  return in;
}

common::Result<Bytes, RuntimeError> read_stdin_to_end(const CliStdin& in) {
  Bytes all;
  Bytes chunk(kStdinReadSize);
  for (;;) {
    auto n = in.read(chunk);
    if (!n.ok()) {
      if (n.error() == std::errc::interrupted) continue;
      return common::err(RuntimeError::io(n.error()));
    }
    if (*n == 0) return all;
    // The reader may be any callable, so its count is capped at the buffer: a claimed 300,000 adds
    // 262,144 bytes instead of running past the end of `chunk`.
    std::size_t got = std::min(*n, chunk.size());
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
}

}  // namespace trevik::cartridge_runtime
