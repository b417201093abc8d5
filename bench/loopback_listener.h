// A listening TCP socket on 127.0.0.1, for the loopback servers the benchmarks start.
#pragma once

#include <cstdint>

namespace bench {

// A socket listening on 127.0.0.1 at `port` (0: one the system picks), with SO_REUSEADDR, a
// backlog of `backlog`, close-on-exec and `extra_type_flags` (SOCK_NONBLOCK, say); its port in
// `*bound_port`. The descriptor, the caller's to close, or -1 when a step failed.
int listen_on_loopback(uint16_t port, int backlog, int extra_type_flags, uint16_t* bound_port);

}  // namespace bench
