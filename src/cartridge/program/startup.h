// The start-up of the cartridge, up to the point where its runtime runs.
#pragma once

#include "cartridge/handlers/network.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"

namespace cartridge {

// The cartridge runtime made from build_manifest(), with `network` filled with a handle on
// the runtime's live network policy and then the model ops registered. The program passes
// NETWORK. Stops the program on a defective build (see build_manifest() and
// CartridgeRuntime::with_manifest()) or when `network` is already filled.
trevik::cartridge_runtime::CartridgeRuntime start_up(NetworkCell& network);

}  // namespace cartridge
