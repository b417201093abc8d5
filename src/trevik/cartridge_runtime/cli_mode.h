// Command-line mode: what the cartridge does when it is started with
// arguments. The first word chooses between the general help ("--help" or "-h"
// alone), the manifest ("manifest"), the help of one cap (an alias followed by
// words among which "--help" or "-h" stands as no value of a flag the cap
// declares, and before any "--") and running one cap named by one of its
// aliases, with the words after it or, given the alias alone, piped standard
// input as its arguments. The words are read as cli_words.h says.
//
// Help goes to the error stream, the manifest and the cap's main output to the
// output stream. Failures are returned, not printed: the caller exits with
// status 1, as it does after kAnswerReportsFailure (an answer printed that says
// it failed). Payloads run one after another on the calling thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/cli_io.h"
#include "trevik/cartridge_runtime/command_outcome.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

enum class RunMode { kHostFrames, kCommandLine };

// Host frame mode for exactly one process argument (the program path alone),
// command-line mode for every other count, none at all included.
RunMode choose_run_mode(size_t argument_count);

// Runs the command that `args` (the process arguments, program path first)
// names.
//
// Errors: Manifest "Failed to parse manifest for CLI mode" (the runtime holds no
// manifest; checked before anything else); UnknownSubcommand "Unknown subcommand
// '{}'. Run with --help to see available commands."; NoHandler with the cap's URN;
// MissingArgument "No input provided (expected CLI arguments or piped stdin)";
// Cli "Empty argument list" (not even a program name); Cli "Unexpected argument
// '{}': {command} takes one spec; run it once per spec" (a positional word past
// every position that the cap's arguments read, refused before standard input
// is read or the op runs; "takes {n} positional words" when they read more than
// one; a cap that reads no position passes over its words);
// and the errors of payload building, per-file splitting, file reading and
// dispatch, unchanged. The first failing payload ends the run: later payloads do
// not run. A payload whose answer reports a failure does not end it, but makes
// the outcome kAnswerReportsFailure.
common::Result<CommandOutcome, RuntimeError> run_cli_mode(const CartridgeRuntime& runtime,
                                                          const std::vector<std::string>& args,
                                                          const CliIo& io);

}  // namespace trevik::cartridge_runtime
