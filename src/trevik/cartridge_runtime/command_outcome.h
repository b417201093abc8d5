// How a run that did not fail ended: its answers say they succeeded, or one of
// them says it failed. An op that answers instead of failing (a download whose
// record says it did not succeed) marks its main output so
// (OutputStream::mark_answer_reports_failure); the command line prints the
// answer and then exits with status 1, as it does for a run that failed. Host
// frame mode always ends with kSucceeded: a host reads the answers themselves.
#pragma once

namespace trevik::cartridge_runtime {

enum class CommandOutcome { kSucceeded, kAnswerReportsFailure };

// kAnswerReportsFailure when either is.
inline CommandOutcome worse_outcome(CommandOutcome a, CommandOutcome b) {
  return a == CommandOutcome::kAnswerReportsFailure ? a : b;
}

}  // namespace trevik::cartridge_runtime
