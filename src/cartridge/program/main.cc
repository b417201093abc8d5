// Program entry of the vantorel cartridge. Without arguments it serves a host over the frame
// protocol on its standard streams; with arguments it runs one command-line invocation.
// Exit status 0 when the runtime ends well, 1 when it fails or when the command's answer,
// printed in full, says that it failed (a download or delete that did not succeed).
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/handlers/network.h"
#include "cartridge/program/printable_stderr_sink.h"
#include "cartridge/program/startup.h"
#include "common/process.h"
#include "vek/runtime/native/vek_runtime.h"

namespace {

// The longest the end of the process waits for the Vek threads to finish.
constexpr std::chrono::seconds kVekExitWait{30};

}  // namespace

int main(int argc, char** argv) {
  common::ignore_sigpipe();
  // The Vek subsystems log through spdlog's default logger, which writes to standard output
  // unless told otherwise; on the command line standard output carries only the answer.
  spdlog::set_default_logger(cartridge::printable_stderr_logger("vantorel"));
  auto runtime = cartridge::start_up(cartridge::NETWORK);
  std::vector<std::string> args(argv, argv + argc);
  auto result = runtime.run(args);
  if (!result.ok()) {
    cartridge::emit_diagnostic(cartridge::DiagnosticLevel::kError, "vantorel",
                               "Runtime error: " + result.error().to_string());
    // At once, without tearing down what other threads may still be using; what was printed
    // so far is kept.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  const int status = *result == trevik::cartridge_runtime::CommandOutcome::kSucceeded ? 0 : 1;
  // Vek work may still run on its own threads (transfers of a failed download, telemetry, the
  // system monitor) and logs through what the process tears down after main returns: it is
  // cancelled and joined first. Should it not end in time, the process leaves at once rather
  // than destroy what those threads still use.
  if (!vek::runtime::shut_down_all_runtimes(kVekExitWait)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}
