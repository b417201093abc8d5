// Runs a program as a child process the way a user would, and captures what it
// prints: standard output and standard error through pipes, with standard input
// fed from bytes, /dev/null or a pseudo-terminal (openpty), so the program can
// tell piped input from a terminal.
//
// Every run is bounded: a child still running at the deadline is killed and the
// result says so. Not thread-safe with respect to other fork-heavy code in the
// same test; one run at a time per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

enum class StdinKind {
  kNull,      // /dev/null: not a terminal, empty
  kPiped,     // a pipe holding `stdin_data`, then closed
  kTerminal,  // the slave side of a fresh pseudo-terminal
};

struct ProcessRun {
  std::string path;
  std::vector<std::string> args;  // after the program name
  StdinKind stdin_kind = StdinKind::kNull;
  std::string stdin_data;
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct ProcessResult {
  std::string out;
  std::string err;
  // The exit status when the child exited; absent when a signal ended it.
  std::optional<int> exit_code;
  bool timed_out = false;
  // What went wrong starting or watching the child (empty when nothing did).
  std::string failure;
};

ProcessResult run_process(const ProcessRun& run);

}  // namespace support
