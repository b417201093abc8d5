// CliStdin: the standard input of a command-line run, as the payload builders see it: a
// terminal test and a plain read. The process's own standard input is one instance; tests
// hand in their own, so no real terminal or pipe is needed.
//
// Single-threaded: one builder call uses it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

struct CliStdin {
  // Whether standard input is a terminal (then it is never read).
  std::function<bool()> is_terminal;
  // Reads at most buf.size() bytes into buf: the count read, 0 at the end of input, or the
  // failure. An interrupted read (EINTR) is reported as such and repeated by the caller.
  std::function<common::Result<std::size_t, std::error_code>(std::span<std::uint8_t> buf)> read;

  // Descriptor 0 of this process, through isatty(3) and read(2).
  static CliStdin process();
};

// The largest single read of standard input.
inline constexpr std::size_t kStdinReadSize = 262'144;

// Reads `in` to its end in reads of at most kStdinReadSize bytes, repeating interrupted reads;
// any other failure is an Io error with the system's text.
common::Result<Bytes, RuntimeError> read_stdin_to_end(const CliStdin& in);

}  // namespace trevik::cartridge_runtime
