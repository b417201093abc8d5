#include "trevik/cartridge_runtime/cli_dispatch.h"

namespace trevik::cartridge_runtime {

// Placeholder until the request input path is in: refuses every run.
common::Result<void, RuntimeError> dispatch_cli_payload(const CartridgeRuntime&,
                                                        const ops::OpFactory&, const cap::Cap&,
                                                        const Bytes&, const CliIo&) {
  return common::err(RuntimeError::handler("command-line dispatch is not available yet"));
}

}  // namespace trevik::cartridge_runtime
