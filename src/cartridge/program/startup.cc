#include "cartridge/program/startup.h"

#include "cartridge/program/manifest.h"
#include "cartridge/program/op_registrations.h"

namespace cartridge {

trevik::cartridge_runtime::CartridgeRuntime start_up(NetworkCell& network) {
  auto runtime = trevik::cartridge_runtime::CartridgeRuntime::with_manifest(build_manifest());
  // Filled before any op exists, so every handler finds it filled.
  network.set(trevik::NetworkAccess(runtime.live_policy()));
  register_model_ops(runtime);
  return runtime;
}

}  // namespace cartridge
