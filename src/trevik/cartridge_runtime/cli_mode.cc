#include "trevik/cartridge_runtime/cli_mode.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "trevik/cartridge_runtime/cli_dispatch.h"
#include "trevik/cartridge_runtime/cli_foreach.h"
#include "trevik/cartridge_runtime/cli_help.h"
#include "trevik/cartridge_runtime/cli_payload.h"
#include "trevik/cartridge_runtime/cli_words.h"
#include "trevik/cartridge_runtime/effective_payload.h"

namespace trevik::cartridge_runtime {

namespace {

using Status = common::Result<void, RuntimeError>;
using Outcome = common::Result<CommandOutcome, RuntimeError>;

bool is_help_word(const std::string& word) { return word == "--help" || word == "-h"; }

Status print_manifest(const CapManifest& manifest, std::FILE* out) {
  std::string text = manifest.to_pretty_json_text();
  text += '\n';
  ::flockfile(out);
  (void)::fwrite_unlocked(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  ::funlockfile(out);
  return {};
}

// Splits the payload into per-file runs and dispatches each in turn.
Outcome run_payloads(const CartridgeRuntime& runtime, const ops::OpFactory& handler,
                     const cap::Cap& cap, const Bytes& payload, const CliIo& io) {
  auto runs = build_cli_foreach_iterations(payload, cap);
  if (!runs.ok()) return common::err(std::move(runs).error());
  CommandOutcome outcome = CommandOutcome::kSucceeded;
  for (const Bytes& run : *runs) {
    auto effective = extract_effective_payload(run, kCborContentType, cap, /*cli_mode=*/true);
    if (!effective.ok()) return common::err(std::move(effective).error());
    auto done = dispatch_cli_payload(runtime, handler, cap, *effective, io);
    if (!done.ok()) return done;
    outcome = worse_outcome(outcome, *done);
  }
  return outcome;
}

// The highest position that an argument of `cap` reads; none when no argument reads a position.
std::optional<std::uint64_t> last_declared_position(const cap::Cap& cap) {
  std::optional<std::uint64_t> last;
  for (const cap::CapArg& arg : cap.args) {
    for (const cap::ArgSource& source : arg.sources) {
      if (const std::uint64_t* position = source.position()) {
        if (!last || *position > *last) last = *position;
      }
    }
  }
  return last;
}

// Refuses a positional word that no argument of `cap` would read: left unread, it would be
// dropped without a word, and a second spec given in the hope of a second run would be lost
// while the command reports success. A cap that reads no position passes over its words as it
// always has.
Status refuse_unread_words(const cap::Cap& cap, const std::string& command, const CliWords& words) {
  const std::optional<std::uint64_t> last = last_declared_position(cap);
  if (!last) return {};
  const std::optional<std::string> surplus = first_word_past(words.positional, *last);
  if (!surplus) return {};
  // Every command of this cartridge that reads a position reads its spec there.
  const std::string takes = *last == 0 ? "one spec; run it once per spec"
                                       : std::to_string(*last + 1) + " positional words";
  return common::err(
      RuntimeError::cli("Unexpected argument '" + *surplus + "': " + command + " takes " + takes));
}

// The outcome of a step that prints and cannot report a failed answer.
Outcome succeeded(Status status) {
  if (!status.ok()) return common::err(std::move(status).error());
  return CommandOutcome::kSucceeded;
}

}  // namespace

RunMode choose_run_mode(size_t argument_count) {
  return argument_count == 1 ? RunMode::kHostFrames : RunMode::kCommandLine;
}

Outcome run_cli_mode(const CartridgeRuntime& runtime, const std::vector<std::string>& args,
                     const CliIo& io) {
  if (!runtime.manifest()) {
    return common::err(RuntimeError::manifest("Failed to parse manifest for CLI mode"));
  }
  const CapManifest& manifest = *runtime.manifest();
  // Not even a program name: nothing names a command.
  if (args.empty()) return common::err(RuntimeError::cli("Empty argument list"));
  const size_t count = args.size();
  if (count == 2 && is_help_word(args[1])) {
    print_help(manifest, io.err);
    return CommandOutcome::kSucceeded;
  }
  if (count >= 2 && args[1] == "manifest") return succeeded(print_manifest(manifest, io.out));

  const std::string& word = count >= 2 ? args[1] : std::string();
  const cap::Cap* cap = find_cap_by_alias(manifest, word);
  const std::vector<std::string> words(args.begin() + std::min<size_t>(count, 2), args.end());
  if (cap == nullptr) {
    return common::err(RuntimeError::unknown_subcommand(
        "Unknown subcommand '" + word + "'. Run with --help to see available commands."));
  }
  const CliWords reading = read_cli_words(*cap, words);
  // Help asked for anywhere among the flags runs nothing, however the other words read: no
  // request is made, nothing is written and standard input is left unread.
  if (reading.asks_help) {
    print_cap_help(*cap, io.err);
    return CommandOutcome::kSucceeded;
  }
  std::string cap_urn = cap->urn_string();
  std::optional<ops::OpFactory> handler = runtime.find_handler(cap_urn);
  if (!handler) return common::err(RuntimeError::no_handler(std::move(cap_urn)));

  if (count == 2) {
    if (!cap->accepts_stdin() || io.in.is_terminal()) {
      return common::err(RuntimeError::missing_argument(
          "No input provided (expected CLI arguments or piped stdin)"));
    }
    auto payload = build_payload_from_streaming_stdin(*cap, io.in);
    if (!payload.ok()) return common::err(std::move(payload).error());
    return dispatch_cli_payload(runtime, *handler, *cap, *payload, io);
  }

  if (auto refused = refuse_unread_words(*cap, word, reading); !refused.ok()) {
    return common::err(std::move(refused).error());
  }
  auto payload = build_payload_from_cli(*cap, words, io.in);
  if (!payload.ok()) return common::err(std::move(payload).error());
  return run_payloads(runtime, *handler, *cap, *payload, io);
}

}  // namespace trevik::cartridge_runtime
