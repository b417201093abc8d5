// A mount namespace of the calling thread's own, private: what the thread
// mounts afterwards shows to it and to the processes it starts, nowhere
// else, and goes when the thread ends. For the tests' own file systems (a
// small disk, a read-only cache).
#pragma once

#include <string>

namespace test_support {

// Moves the calling thread into a new mount namespace and makes every mount
// in it private. An empty string, or why it could not (it needs root, or
// CAP_SYS_ADMIN).
std::string enter_private_mount_namespace();

}  // namespace test_support
