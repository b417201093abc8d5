// gone_pid: the id of a process that has ended, for tests of what the store
// does with the rows and files of a process that is gone.
//
// No fixed number will do: on a busy machine any id may name a live process,
// the test's own among them, and the store never takes its own process for
// gone. The id is that of a child this process started and reaped on the
// first call (every later call gives the same): never this process's, and no
// other live process's until the system hands out every id once more.
// Thread-safe. Stops the process when no child can be started.
#pragma once

#include <cstdint>

namespace test_support {

uint32_t gone_pid();

}  // namespace test_support
