// CartridgeRuntime::run: the choice between host frame mode and command-line
// mode.
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/cli_io.h"
#include "trevik/cartridge_runtime/cli_mode.h"

namespace trevik::cartridge_runtime {

common::Result<CommandOutcome, RuntimeError> CartridgeRuntime::run(
    const std::vector<std::string>& args) const {
  // Only the argument count picks the mode; the arguments themselves go to run_cli_mode alone.
  if (choose_run_mode(args.size()) == RunMode::kHostFrames) {
    // An error from host frame mode is returned unchanged, so success here means run_cbor_mode
    // finished without one.
    if (auto served = run_cbor_mode(); !served.ok()) return common::err(std::move(served).error());
    return CommandOutcome::kSucceeded;
  }
  return run_cli_mode(*this, args, CliIo::process());
}

}  // namespace trevik::cartridge_runtime
