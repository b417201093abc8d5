// Running a program to its end the way a user would: standard input given as
// bytes (then closed) or as a terminal, standard output and standard error
// captured whole, and the exit status. Built on ChildProcess; every run is
// bounded by a deadline, after which the child is killed.
#pragma once

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace test_support {

struct ChildRun {
  std::string out;
  std::string err;
  ExitStatus status;
  bool timed_out = false;
  // What went wrong starting or watching the child (empty when nothing did).
  std::string failure;
};

// Runs `spec` with `input` written to its standard input, which is then closed
// (for a terminal input, `input` is typed and the terminal stays open until the
// child ends).
ChildRun run_child(const ChildSpec& spec, const std::string& input = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace test_support
