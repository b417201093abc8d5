// The handler launcher of host frame mode: how the routing loop starts the
// handler task of an admitted request. For each request it makes the
// request's frame sender (over the output channel), starts the input
// demultiplexer over the request's input channel (with the cap's file-path
// and live-feed contexts, when they can be made, and receive credit), makes
// the request's peer invoker, and starts the handler task on the connection's
// pool with the connection's limits, credit router and policy.
#pragma once

#include "trevik/cartridge_runtime/host_mode.h"

namespace trevik::cartridge_runtime {

LauncherFactory host_handler_launcher();

}  // namespace trevik::cartridge_runtime
