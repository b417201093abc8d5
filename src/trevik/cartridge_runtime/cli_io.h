// CliIo: the standard streams of a command-line run: standard input as the
// payload builders read it, and the two output streams. The process's own
// streams are one instance; tests hand in pipes, files or a scripted input.
//
// The FILE streams must outlive every run that uses them.
#pragma once

#include <cstdio>

#include "trevik/cartridge_runtime/cli_stdin.h"

namespace trevik::cartridge_runtime {

struct CliIo {
  CliStdin in;
  // Results of the main output and the manifest.
  std::FILE* out = stdout;
  // Help texts and log lines.
  std::FILE* err = stderr;

  // Descriptor 0, stdout and stderr of this process.
  static CliIo process() { return CliIo{CliStdin::process(), stdout, stderr}; }
};

}  // namespace trevik::cartridge_runtime
