// Running a program to its end the way a user would: standard input given as
// bytes (then closed) or as a terminal, standard output and standard error
// captured whole, and the exit status. Built on ChildProcess; every run is
// bounded by a deadline, after which the child is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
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

// A program run as run_child runs it, driven a step at a time, so that a test
// can wait on what it has said so far while it runs (a line on standard
// error, say) and do something else meanwhile. Not thread-safe.
class RunningChild {
 public:
  // Starts `spec` with `input` written to its standard input as run_child
  // writes it. A child that cannot be started ends at once, its failure said.
  static RunningChild start(const ChildSpec& spec, const std::string& input = {});
  RunningChild(RunningChild&&) = default;
  RunningChild& operator=(RunningChild&&) = delete;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Feeds and reads the child until `done` holds of what it has said so far,
  // the child has ended, or `limit` has passed; whether `done` holds.
  bool run_until(const std::function<bool(const ChildRun&)>& done, std::chrono::milliseconds limit);
  // Runs the child to its end, killing it past `limit`; everything it said.
  ChildRun finish(std::chrono::milliseconds limit);

  const ChildRun& so_far() const { return run_; }
  // The child's process id, or -1 when it could not be started.
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  RunningChild(std::optional<ChildProcess> child, std::string input, bool terminal)
      : child_(std::move(child)), input_(std::move(input)), terminal_(terminal) {}
  // Whether the child has ended: both outputs at their end, and reaped.
  bool ended();
  // One wait of at most `left` on the child's pipes, and what it brought.
  void step(std::chrono::milliseconds left);

  std::optional<ChildProcess> child_;
  std::string input_;
  bool terminal_ = false;
  size_t written_ = 0;
  ChildRun run_;
};

// Runs `spec` with `input` written to its standard input, which is then closed
// (for a terminal input, `input` is typed and the terminal stays open until the
// child ends).
ChildRun run_child(const ChildSpec& spec, const std::string& input = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace test_support
